// Calls that last, with two real clients and the real chat server on
// loopback, at the product's own timing: a call with nobody typing for two
// and a half minutes, a five-second drop of one client's chat link, and a
// link that dies silently. The voice goes peer to peer between the two; B's
// chat link alone goes through a relay that plays the network in between.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { startKeyring } from './lib/keyring.mjs';
import { HEARD_RMS, acceptFriend, askFriend, closeAll, launchSignedIn, levelHeard, online, page } from './lib/people.mjs';
import { startRelay } from './lib/relay.mjs';
import { serverBin, startServer } from './lib/server.mjs';
import { sleep, startDisplay, tempDir, waitFor } from './lib/window.mjs';

const skip = !serverBin || !existsSync(serverBin) ? 'this build has no zemlor-server target' : false;

const users = {
  a: { email: 'alice.calls@example.com', token: 'calls-token-alice-0123456789abcdefghij', host: '127.0.0.1', tone: 440 },
  b: { email: 'bob.calls@example.com', token: 'calls-token-bob-0123456789abcdefghijklm', host: '127.0.0.2', tone: 1230 },
};

// Longer than two of the server's ping intervals and three of the client's
// dead-link limits: any idle limit of either side would have struck by now.
// A soak run outside CI sets a longer one (ZEMLOR_LONG_CALL_S=1800).
const LONG_CALL_MS = 1000 * Number(process.env.ZEMLOR_LONG_CALL_S ?? 150);
// The client's own limit for a link that carries nothing, and the slack for
// its "Нет связи" to be drawn.
const DEAD_LINK_MS = 45000;
const DRAWN_MS = 5000;

let base;
let server;
let relay;
let keyring;
const screens = {};
const apps = {};

before(async () => {
  if (skip) return;
  base = await tempDir('zemlor-calls-');
  server = await startServer({ [users.a.email]: users.a.token, [users.b.email]: users.b.token });
  relay = await startRelay(server.port);
  keyring = await startKeyring(base);
  const chatUrls = { a: server.chatUrl, b: `ws://127.0.0.1:${relay.port}/ws` };
  for (const [key, user] of Object.entries(users)) {
    const home = path.join(base, key);
    await fs.mkdir(home);
    const config = path.join(home, 'zemlor-client.json');
    await fs.writeFile(config, JSON.stringify({ url: chatUrls[key] }));
    screens[key] = await startDisplay();
    apps[key] = await launchSignedIn({ user, serverPort: server.port, keyring, display: screens[key].display, home, config });
  }
});

after(async () => {
  await closeAll(apps);
  relay?.stop();
  await server?.stop();
  keyring?.stop();
  for (const screen of Object.values(screens)) screen.stop();
  if (base) await fs.rm(base, { recursive: true, force: true }).catch(() => {});
});

// Notes, in the page, every moment the link or the air was lost: each text
// the voice title and the link's badge show from now on.
const watchTheCall = (app) => page(app, `(() => {
  const seen = window.__callSeen = [];
  const note = (id) => () => seen.push(id + ': ' + document.getElementById(id).textContent);
  for (const id of ['voice-title', 'network']) {
    new MutationObserver(note(id)).observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
  }
  return true;
})()`);

const voiceTitle = (app) => page(app, `ui.text('#voice-title')`);
const linkShown = (app) => page(app, `ui.text('#network')`);

// Samples, every 20 ms, how loud the peers' audio plays in the page, and
// keeps the longest stretch below HEARD_RMS; a new peer's audio is taken in
// as it appears. Stops by itself after `limitMs`, or at silenceHeard().
const startListening = (app, limitMs) => page(app, `(() => {
  const context = new AudioContext();
  const meters = new Map();
  const samples = new Float32Array(2048);
  const log = window.__listening = { longestQuietMs: 0, quietSince: null, heard: false, stop: false };
  const end = performance.now() + ${limitMs};
  const tick = () => {
    for (const audio of document.querySelectorAll('audio')) {
      if (!audio.srcObject || meters.has(audio.srcObject)) continue;
      const meter = context.createAnalyser();
      context.createMediaStreamSource(audio.srcObject).connect(meter);
      meters.set(audio.srcObject, meter);
    }
    let loudest = 0;
    for (const meter of meters.values()) {
      meter.getFloatTimeDomainData(samples);
      loudest = Math.max(loudest, Math.sqrt(samples.reduce((sum, x) => sum + x * x, 0) / samples.length));
    }
    const now = performance.now();
    if (loudest < ${HEARD_RMS}) {
      log.quietSince ??= now;
      log.longestQuietMs = Math.max(log.longestQuietMs, now - log.quietSince);
    } else {
      log.quietSince = null;
      log.heard = true;
    }
    if (log.stop || now > end) context.close();
    else setTimeout(tick, 20);
  };
  tick();
  return true;
})()`);

const silenceHeard = (app) => page(app, `(() => {
  window.__listening.stop = true;
  return window.__listening;
})()`);

async function call(caller, callee, calleeEmail) {
  await page(caller, `(() => {
    const row = [...document.querySelectorAll('#friends > *')].find((r) => r.textContent.includes(${JSON.stringify(calleeEmail)}));
    [...row.querySelectorAll('button')].find((b) => b.textContent === 'Позвонить').click();
    return true;
  })()`);
  await waitFor('the call ringing', () => page(callee, `!!document.querySelector('.ring button.voice-join')`));
  await page(callee, `(document.querySelector('.ring button.voice-join').click(), true)`);
  for (const app of [caller, callee]) {
    await waitFor('being on air in the call', async () => (await voiceTitle(app)) === 'Вы в эфире');
  }
}

test('A calls B, and each hears the other', { skip }, async () => {
  const { a, b } = apps;
  for (const key of ['a', 'b']) {
    await waitFor(`client ${key} online`, () => online(apps[key]));
    users[key].name = await page(apps[key], `ui.text('#self-name')`);
  }
  await askFriend(a, users.b.email);
  await acceptFriend(b, users.a.email);
  await waitFor('B online among A\'s friends', () => page(a, `ui.text('#friends').includes('В сети')`));
  await call(a, b, users.b.email);
  for (const [listener, speaker] of [['a', 'b'], ['b', 'a']]) {
    const level = await levelHeard(apps[listener], users[speaker].name);
    assert.ok(level > HEARD_RMS, `${listener} hears ${speaker}: ${level}`);
  }
});

test(`nobody types for ${LONG_CALL_MS / 1000} s: both stay online and on air, and still hear each other`, { skip }, async (t) => {
  for (const app of Object.values(apps)) await watchTheCall(app);
  await sleep(LONG_CALL_MS);
  for (const [key, app] of Object.entries(apps)) {
    assert.deepEqual(await page(app, 'window.__callSeen'), [], `${key} never lost the link or the air`);
    assert.equal(await voiceTitle(app), 'Вы в эфире');
  }
  for (const [listener, speaker] of [['a', 'b'], ['b', 'a']]) {
    const level = await levelHeard(apps[listener], users[speaker].name);
    assert.ok(level > HEARD_RMS, `${listener} still hears ${speaker}: ${level}`);
  }
  t.diagnostic(`a call with nobody typing lasted ${LONG_CALL_MS / 1000} s without a drop`);
});

test('B\'s chat link drops for 5 s: both are back on air by themselves, and the silence heard is measured', { skip }, async (t) => {
  const { a, b } = apps;
  for (const app of [a, b]) await startListening(app, 90000);
  const dropped = relay.drop(5000);
  await waitFor('B to see the drop', async () => !(await online(b)));
  await dropped;
  await waitFor('B online again', () => online(b));
  for (const app of [a, b]) {
    await waitFor('on air again, with no click', async () => (await voiceTitle(app)) === 'Вы в эфире');
  }
  for (const [listener, speaker] of [['a', 'b'], ['b', 'a']]) {
    const level = await levelHeard(apps[listener], users[speaker].name);
    assert.ok(level > HEARD_RMS, `${listener} hears ${speaker} after the drop: ${level}`);
  }
  for (const [listener, speaker] of [['a', 'b'], ['b', 'a']]) {
    const log = await silenceHeard(apps[listener]);
    assert.equal(log.heard, true);
    t.diagnostic(`${listener} heard ${speaker} fall silent for at most ${(log.longestQuietMs / 1000).toFixed(2)} s during a 5 s drop of B's chat link`);
  }
});

test('B\'s chat link dies silently: B shows "Нет связи" within 45 s, and is back on air by itself once packets flow', { skip }, async (t) => {
  const { a, b } = apps;
  const frozen = Date.now();
  relay.freeze();
  await waitFor('B to notice the dead link', async () => (await linkShown(b)) === 'Нет связи',
    { timeout: DEAD_LINK_MS + DRAWN_MS });
  t.diagnostic(`B noticed the dead link after ${((Date.now() - frozen) / 1000).toFixed(1)} s`);
  relay.thaw();
  await waitFor('B online again', () => online(b));
  await waitFor('B on air again, with no click', async () => (await voiceTitle(b)) === 'Вы в эфире');
  assert.equal(await voiceTitle(a), 'Вы в эфире');
  const level = await levelHeard(a, users.b.name);
  assert.ok(level > HEARD_RMS, `A hears B after the dead link: ${level}`);
});
