// TURN credentials handed out by the real chat server allocate relays on a
// real coturn (Debian's turnserver) on loopback; credentials made by a server
// with another secret are refused.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { startProgram } from '../shell/lib/homes.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const serverBin = process.env.ZEMLOR_SERVER_BIN ?? path.join(repoRoot, 'build/zemlor-server');
const turnserver = '/usr/bin/turnserver';
const uclient = '/usr/bin/turnutils_uclient';
const skip = !existsSync(turnserver) || !existsSync(uclient) ? 'coturn is not installed' : false;

const secret = 'turn-test-secret-0123456789';
const token = 'turn-test-token-0123456789abcdefghijkl';
let base;
let turn;
let turnPort;
const running = [];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

// A child whose output is kept and which is stopped after the tests.
const start = (program, args) => startProgram(program, args, { running });

// The chat server with TURN options; resolves with the "ice" event a client gets.
async function iceFromServer(secretFile) {
  const server = start(serverBin, ['--address', '127.0.0.1', '--port', '0', '--data', ':memory:',
    '--dev-token', `ann@example.com=${token}`, '--turn', `turn:127.0.0.1:${turnPort}`, '--turn-secret-file', secretFile]);
  let port;
  for (let i = 0; i < 150 && !port; ++i) {
    port = server.output().match(/website http:\/\/127\.0\.0\.1:(\d+)/)?.[1];
    if (!port) await sleep(100);
  }
  assert.ok(port, `zemlor-server did not start: ${server.output()}`);
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws/account`, { headers: { 'X-Zemlor-Session': token } });
  try {
    return await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no "ice" event')), 10000);
      ws.on('message', (data) => {
        const event = JSON.parse(data);
        if (event.type === 'ice') {
          clearTimeout(timer);
          resolve(event);
        }
      });
      ws.on('error', reject);
    });
  } finally {
    ws.terminate();
    server.child.kill('SIGTERM');
  }
}

// One client-to-client allocation with two short messages; true when the relay took them.
function allocate({ username, credential }) {
  return new Promise((resolve) => {
    execFile(uclient, ['-y', '-c', '-n', '1', '-m', '1', '-u', username, '-w', credential, '-p', String(turnPort), '127.0.0.1'],
      { timeout: 15000 }, (error, stdout) => resolve({ ok: !error, output: stdout }));
  });
}

before(async () => {
  if (skip) return;
  base = await fs.mkdtemp(path.join(os.tmpdir(), 'zemlor-turn-'));
  turnPort = await freePort();
  // The shape server/README.md shows, on loopback with a private database.
  await fs.writeFile(path.join(base, 'turnserver.conf'), [
    'use-auth-secret', `static-auth-secret=${secret}`, 'realm=zemlor.test',
    'listening-ip=127.0.0.1', 'relay-ip=127.0.0.1', `listening-port=${turnPort}`, 'min-port=49152', 'max-port=65535',
    'no-tls', 'no-dtls', 'no-cli', 'allow-loopback-peers', `userdb=${path.join(base, 'turndb')}`,
    `pidfile=${path.join(base, 'turnserver.pid')}`, 'log-file=stdout', 'simple-log', '',
  ].join('\n'));
  await fs.writeFile(path.join(base, 'secret'), `${secret}\n`, { mode: 0o600 });
  await fs.writeFile(path.join(base, 'wrong-secret'), 'not-the-secret\n', { mode: 0o600 });
  turn = start(turnserver, ['-c', path.join(base, 'turnserver.conf')]);
});

after(async () => {
  for (const child of running) if (child.exitCode === null) child.kill('SIGKILL');
  if (base) await fs.rm(base, { recursive: true, force: true });
});

test('the server\'s credentials allocate on coturn; another secret\'s are refused', { skip }, async () => {
  const ice = await iceFromServer(path.join(base, 'secret'));
  const entry = ice.servers.find((server) => server.username);
  assert.deepEqual(entry.urls, [`turn:127.0.0.1:${turnPort}`]);
  assert.match(entry.username, /^\d+:\d+$/);

  // The relay may still be starting: a few tries, a bounded wait.
  let result;
  for (let i = 0; i < 10 && !result?.ok; ++i) {
    if (i) await sleep(500);
    result = await allocate(entry);
  }
  assert.ok(result.ok, `allocation failed:\n${result.output}\n${turn.output()}`);

  const forged = (await iceFromServer(path.join(base, 'wrong-secret'))).servers.find((server) => server.username);
  const refused = await allocate(forged);
  assert.equal(refused.ok, false, 'credentials from another secret were accepted');
  assert.match(refused.output, /Cannot complete Allocation/);
});
