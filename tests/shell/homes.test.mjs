// Hosting for friends across homes, as the README's recipe sets it up: the
// host runs zemlor-server with its self-signed certificate, a connection key
// and coturn with a shared secret in a network namespace of its own; two
// friends live in namespaces of their own that reach the host's public
// address and never each other. Each friend is handed only a personal invite
// file, imports it into the installed client, signs in by invitation with no
// browser, and the two chat and hear each other through the relay.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { homesUnavailable, hostAddress, makeHomes, startProgram } from './lib/homes.mjs';
import { startKeyring } from './lib/keyring.mjs';
import {
  HEARD_RMS, acceptFriend, askFriend, closeAll, createChannel, goOnAir, lastMessage, launchTalking, levelHeard, online,
  openChannel, page, say,
} from './lib/people.mjs';
import { serverBin } from './lib/server.mjs';
import { installRecordingBrowser, outputDir, screenshot, startDisplay, tempDir, waitFor } from './lib/window.mjs';

const run = promisify(execFile);
const turnserver = '/usr/bin/turnserver';

const skip = (!serverBin || !existsSync(serverBin) ? 'this build has no zemlor-server target' : false)
  || (!existsSync(turnserver) ? 'coturn is not installed' : false)
  || await homesUnavailable();

const port = 8443;
const turnPort = 3478;
const chatUrl = `wss://${hostAddress}:${port}/ws`;
const friends = {
  a: { email: 'anya@example.org', name: 'Аня', tone: 440 },
  b: { email: 'boris@example.org', name: 'Борис', tone: 1230 },
};
const channelName = 'Дача';
const messageText = 'Слышно меня из другого дома?';

let base;
let homes;
let serverOptions;
const children = [];
const keyrings = {};
const screens = {};
const apps = {};

const startInHome = (home, program, args) => startProgram(program, args, { home, running: children });

// coturn as the README configures it, on the host's public address.
async function startTurn(secret) {
  const folder = path.join(base, 'turn');
  await fs.mkdir(folder);
  const config = path.join(folder, 'turnserver.conf');
  await fs.writeFile(config, [
    'use-auth-secret', `static-auth-secret=${secret}`, 'realm=zemlor.test', `listening-port=${turnPort}`,
    'min-port=49152', 'max-port=65535', 'no-multicast-peers',
    'denied-peer-ip=10.0.0.0-10.255.255.255', 'denied-peer-ip=172.16.0.0-172.31.255.255',
    'denied-peer-ip=192.168.0.0-192.168.255.255', 'no-cli',
    // What a test on one machine adds: its one address, no TLS, files of its own.
    `listening-ip=${hostAddress}`, `relay-ip=${hostAddress}`, 'no-tls', 'no-dtls',
    `userdb=${path.join(folder, 'turndb')}`, `pidfile=${path.join(folder, 'turnserver.pid')}`, 'log-file=stdout',
    'simple-log', '',
  ].join('\n'));
  return startInHome(homes.host, turnserver, ['-c', config]);
}

async function startHost() {
  const secrets = path.join(base, 'secrets');
  await fs.mkdir(secrets, { mode: 0o700 });
  const keyFile = path.join(secrets, 'connection-key');
  const turnSecretFile = path.join(secrets, 'turn-secret');
  await fs.writeFile(keyFile, 'homes-connection-key-0123456789abcdef\n', { mode: 0o600 });
  const turnSecret = 'homes-turn-secret-0123456789abcdef';
  await fs.writeFile(turnSecretFile, `${turnSecret}\n`, { mode: 0o600 });
  await startTurn(turnSecret);
  // The data folder does not exist yet: the server makes it.
  serverOptions = ['--address', '0.0.0.0', '--port', String(port), '--data', path.join(base, 'zemlor/chat.sqlite'),
    '--tls-self-signed', '--name', hostAddress, '--key-file', keyFile,
    '--turn', `turn:${hostAddress}:${turnPort}`, '--turn-secret-file', turnSecretFile];
  const server = startInHome(homes.host, serverBin, serverOptions);
  await waitFor('the server to listen', async () => {
    if (server.child.exitCode !== null) throw new Error(`zemlor-server exited: ${server.output()}`);
    return server.output().includes('chat ');
  }, { timeout: 20000 }).catch((error) => { throw new Error(`${error.message}: ${server.output()}`); });
  return server;
}

let server;

before(async () => {
  if (skip) return;
  base = await tempDir('zemlor-homes-');
  homes = await makeHomes(Object.keys(friends));
  server = await startHost();
  for (const [key, friend] of Object.entries(friends)) {
    const home = path.join(base, key);
    await fs.mkdir(home);
    // The host hands each friend a personal invite file.
    const { stdout } = await run(serverBin, ['invite', '--person', friend.email, '--name', friend.name, ...serverOptions],
      { timeout: 15000 });
    friend.invite = path.join(home, 'Downloads', 'zemlor.zemlor');
    await fs.mkdir(path.dirname(friend.invite));
    await fs.writeFile(friend.invite, stdout);
    friend.opened = await installRecordingBrowser(home);
    // Each home its own keyring: both friends' tokens belong to the same website.
    keyrings[key] = await startKeyring(home, { socket: path.join(home, 'bus') });
    screens[key] = await startDisplay();
    apps[key] = await launchTalking({
      display: screens[key].display,
      home,
      tone: friend.tone,
      netns: homes.friends[key].namespace,
      args: ['--import', friend.invite],
      env: { DBUS_SESSION_BUS_ADDRESS: keyrings[key].address },
    });
  }
});

after(async () => {
  await closeAll(apps);
  for (const child of children) if (child.exitCode === null) child.kill('SIGTERM');
  for (const keyring of Object.values(keyrings)) keyring.stop();
  for (const screen of Object.values(screens)) screen.stop();
  await homes?.remove();
  if (base) await fs.rm(base, { recursive: true, force: true }).catch(() => {});
});

test('the server names the address friends use and says how they sign in', { skip }, async () => {
  const said = server.output();
  assert.ok(said.includes(`website https://${hostAddress}:${port}`), said);
  assert.ok(said.includes(chatUrl), said);
  assert.match(said, /SHA-256/);
  assert.match(said, /invitation/i);
  assert.match(said, /TURN/);
});

test('each friend signs in by invitation, with no browser, under the invited name', { skip }, async () => {
  for (const [key, friend] of Object.entries(friends)) {
    const app = apps[key];
    // The import put the file in the friend's own config folder, for their eyes only.
    const imported = path.join(base, key, 'config/zemlor/zemlor-client.json');
    assert.equal((await fs.stat(imported)).mode & 0o777, 0o600);
    assert.equal(await page(app, `ui.text('#login-server').includes(${JSON.stringify(hostAddress)})`), true);
    await page(app, `ui.click('#login')`);
    await waitFor(`${key} online`, () => online(app));
    assert.equal(await page(app, `ui.text('#self-name')`), friend.name);
    assert.equal(existsSync(friend.opened), false, 'no browser was opened');
  }
});

test('the friends chat across their homes', { skip }, async () => {
  const { a, b } = apps;
  await askFriend(a, friends.b.email);
  await acceptFriend(b, friends.a.email);
  assert.equal(await createChannel(a, channelName, friends.b.email), true);
  for (const app of Object.values(apps)) await openChannel(app, channelName);
  await say(a, messageText);
  const seen = await waitFor('the message at B', async () => {
    const last = await lastMessage(b);
    return last?.text === messageText && last;
  });
  assert.equal(seen.name, friends.a.name);
});

// Every peer connection the page makes, kept where the test can ask it for statistics.
const recordPeers = `(() => {
  window.__peers = [];
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.__peers.push(this);
    }
  };
  return true;
})()`;

// The candidate types of each peer connection's selected pair.
const selectedPairs = `(async () => {
  const pairs = [];
  for (const peer of window.__peers) {
    const stats = await peer.getStats();
    let pair;
    stats.forEach((report) => {
      if (report.type === 'transport' && report.selectedCandidatePairId) pair = stats.get(report.selectedCandidatePairId);
    });
    pairs.push(pair ? [stats.get(pair.localCandidateId)?.candidateType, stats.get(pair.remoteCandidateId)?.candidateType] : null);
  }
  return pairs;
})()`;

test('on air, each hears the other through the relay', { skip }, async () => {
  for (const app of Object.values(apps)) await page(app, recordPeers);
  for (const app of Object.values(apps)) await goOnAir(app);
  for (const [listener, speaker] of [['a', 'b'], ['b', 'a']]) {
    const level = await levelHeard(apps[listener], friends[speaker].name);
    assert.ok(level > HEARD_RMS, `${listener} hears ${speaker}: ${level}`);
  }
  for (const [key, app] of Object.entries(apps)) {
    const pairs = await page(app, selectedPairs);
    assert.ok(pairs.length > 0, `${key} made a peer connection`);
    for (const pair of pairs) assert.ok(pair?.includes('relay'), `${key}'s selected pair goes through the relay: ${pair}`);
  }
});

test('screenshots of both homes', { skip }, async () => {
  for (const key of Object.keys(friends)) {
    const file = await screenshot(screens[key].display, path.join(outputDir, `homes-${key}.png`));
    assert.ok((await fs.stat(file)).size > 0);
  }
});
