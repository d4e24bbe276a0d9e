// The client signed in and connected to a WebSocket server on loopback:
// events reach the page in order, Send reaches the server, and closing the
// window drops the connection without a close frame.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import ws from 'ws';
import { startKeyring } from './lib/keyring.mjs';
import { launch, seedTokenBin, startDisplay, tempDir, waitFor } from './lib/window.mjs';

const run = promisify(execFile);
const origin = 'http://127.0.0.1:9';
const token = 'shell-test-token';
const session = '5b0c7c52-8a7e-4f0e-9d7e-1f2a3b4c5d6e';

let screen;
let keyring;
let server;
let home;
const connections = [];

before(async () => {
  home = await tempDir();
  screen = await startDisplay();
  keyring = await startKeyring(home);
  await run(seedTokenBin, [origin, token], { env: keyring.env });

  server = new ws.Server({ host: '127.0.0.1', port: 0, path: '/ws/account' });
  server.on('connection', (socket, request) => {
    const record = { socket, request, received: [], closed: null };
    socket.on('message', (data) => record.received.push(data.toString()));
    socket.on('close', (code) => { record.closed = code; });
    connections.push(record);
  });
  await new Promise((resolve) => server.once('listening', resolve));
});

after(() => {
  server?.close();
  keyring?.stop();
  screen?.stop();
});

test('connected: events in order with two arguments, Send delivered, close without a close frame', async () => {
  const config = path.join(home, 'zemlor-client.json');
  await fs.writeFile(config, JSON.stringify({ url: `ws://127.0.0.1:${server.address().port}/ws` }));
  const app = await launch({
    display: screen.display,
    home,
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.address, ZEMLOR_WEB_ORIGIN: origin, ZEMLOR_CONFIG: config },
  });
  try {
    assert.equal(await app.evaluate('App.HasSession()'), true);
    await app.evaluate(`window.received = [];
      hostEvents.on('zemlor', (...args) => window.received.push(args));
      App.Connect('${session}', 'Гость')`);
    const connection = await waitFor('the connection', async () => connections[0]);
    assert.equal(connection.request.headers['x-zemlor-session'], token);

    // A binary message with bytes that are not UTF-8 inside a string.
    const broken = Buffer.concat([Buffer.from('{"type":"note","text":"a'), Buffer.from([0xff, 0xe2]), Buffer.from('b"}')]);
    connection.socket.send('{"type":"state","n":1}');
    connection.socket.send('  {"type":"message","text":"привет"}  ');
    connection.socket.send(broken, { binary: true });
    connection.socket.send('[3]');

    const received = await waitFor('four events', async () => {
      const events = await app.evaluate('window.received');
      return events.length >= 4 && events;
    });
    assert.deepEqual(received, [
      [session, { type: 'state', n: 1 }],
      [session, { type: 'message', text: 'привет' }],
      [session, { type: 'note', text: 'a\uFFFD\uFFFDb' }],
      [session, [3]],
    ]);

    await app.evaluate(`App.Send('${session}', ' {"type":"hello"} ')`);
    await waitFor('the command at the server', async () => connection.received.length === 1);
    assert.deepEqual(connection.received, [' {"type":"hello"} ']);
  } finally {
    const { code } = await app.close();
    assert.equal(code, 0);
  }
  // 1006: the TCP connection ended with no close frame.
  const connection = connections[0];
  await waitFor('the server to see the end', async () => connection.closed !== null);
  assert.equal(connection.closed, 1006);
});
