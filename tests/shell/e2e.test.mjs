// Two real clients and the real chat server on loopback, driven through the
// page the way a user would: friend request by e-mail, a channel with an
// invited friend, a message in its history, both going on air and hearing
// each other, who is speaking, and one turning the other down.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { startKeyring } from './lib/keyring.mjs';
import { serverBin, startServer } from './lib/server.mjs';
import { launch, outputDir, screenshot, seedTokenBin, startDisplay, tempDir, waitFor } from './lib/window.mjs';

const run = promisify(execFile);

const skip = !serverBin || !existsSync(serverBin) ? 'this build has no zemlor-server target' : false;

// Each fake microphone plays its own tone. Two identical tones look to the
// echo canceller like one's own loudspeaker heard back, and it silences the
// microphone of whoever hears the other first.
const users = {
  a: { email: 'alice.e2e@example.com', token: 'e2e-token-alice-0123456789abcdefghij', host: '127.0.0.1', tone: 440 },
  b: { email: 'bob.e2e@example.com', token: 'e2e-token-bob-0123456789abcdefghijklm', host: '127.0.0.2', tone: 1230 },
};
const channelName = 'Музыка';
const messageText = 'Привет, это проверка связи';

let base;
let server;
let keyring;
const screens = {};
const apps = {};

// Page-side helpers: every action is what a click or a keystroke would do.
const helpers = `
  window.__e2e ??= {
    el(selector) {
      const node = document.querySelector(selector);
      if (!node) throw new Error('no element ' + selector);
      return node;
    },
    click(selector) {
      const node = this.el(selector);
      if (node.disabled) throw new Error(selector + ' is disabled');
      node.click();
      return true;
    },
    fill(selector, value) {
      const node = this.el(selector);
      node.focus();
      node.value = value;
      node.dispatchEvent(new Event('input', { bubbles: true }));
      return true;
    },
    // The enabled button inside container whose text is label.
    button(container, label) {
      return [...this.el(container).querySelectorAll('button')].find((b) => b.textContent.trim() === label && !b.disabled);
    },
    text(selector) {
      return document.querySelector(selector)?.textContent ?? '';
    },
  };
  true`;

// A page that stops answering fails the step instead of hanging it.
async function page(app, expression) {
  let timer;
  const stuck = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`the page did not answer: ${expression}`)), 15000);
  });
  try {
    return await Promise.race([stuck, (async () => {
      await app.evaluate(helpers);
      return app.evaluate(`(() => { const ui = window.__e2e; return ${expression}; })()`);
    })()]);
  } finally {
    clearTimeout(timer);
  }
}

const online = (app) => page(app, `document.getElementById('network').classList.contains('online')`);

// Text of the status line under a member's name, or '' when not listed.
const memberStatus = (app, name) => page(app, `(() => {
  const rows = [...document.querySelectorAll('#members .member')];
  const row = rows.find((r) => r.querySelector('strong')?.firstChild?.textContent === ${JSON.stringify(name)});
  return row ? { status: row.querySelector('small').textContent, on: row.classList.contains('on') } : null;
})()`);

// One second of a tone at 30 % of full scale, as a 48 kHz 16-bit mono WAV
// file; the fake microphone plays it in a loop.
function steadyTone(frequency) {
  const rate = 48000;
  const samples = Buffer.alloc(rate * 2);
  for (let i = 0; i < rate; i++) samples.writeInt16LE(Math.round(0.3 * 32767 * Math.sin((2 * Math.PI * frequency * i) / rate)), i * 2);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + samples.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(1, 22); // mono
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(samples.length, 40);
  return Buffer.concat([header, samples]);
}

before(async () => {
  if (skip) return;
  base = await tempDir('zemlor-e2e-');
  server = await startServer({ [users.a.email]: users.a.token, [users.b.email]: users.b.token });
  keyring = await startKeyring(base);

  const config = path.join(base, 'zemlor-client.json');
  await fs.writeFile(config, JSON.stringify({ url: server.chatUrl }));
  for (const [key, user] of Object.entries(users)) {
    // One keyring, two loopback origins: each client finds only its own token.
    user.origin = `http://${user.host}:${server.port}`;
    await run(seedTokenBin, [user.origin, user.token], { env: keyring.env, timeout: 15000 });
    screens[key] = await startDisplay();
    const home = path.join(base, key);
    await fs.mkdir(home);
    const voice = path.join(home, 'voice.wav');
    await fs.writeFile(voice, steadyTone(user.tone));
    apps[key] = await launch({
      display: screens[key].display,
      home,
      page: null,
      env: {
        APPDATA: path.join(home, 'appdata'),
        DBUS_SESSION_BUS_ADDRESS: keyring.address,
        ZEMLOR_WEB_ORIGIN: user.origin,
        ZEMLOR_CONFIG: config,
        // The fake microphone plays a steady tone, as a voice that keeps
        // talking, instead of its short beeps.
        QTWEBENGINE_CHROMIUM_FLAGS: `--use-fake-device-for-media-stream --use-file-for-fake-audio-capture=${voice}`,
      },
    });
  }
});

after(async () => {
  for (const app of Object.values(apps)) {
    try {
      await app.close();
    } catch {
      app.kill();
    }
  }
  await server?.stop();
  keyring?.stop();
  for (const screen of Object.values(screens)) screen.stop();
  if (base) await fs.rm(base, { recursive: true, force: true }).catch(() => {});
});

test('both clients sign in with their stored tokens and come online', { skip }, async () => {
  for (const key of ['a', 'b']) {
    await waitFor(`client ${key} online`, () => online(apps[key]));
    users[key].name = await page(apps[key], `ui.text('#self-name')`);
    assert.ok(users[key].name, `client ${key} shows its name`);
  }
  assert.notEqual(users.a.name, users.b.name);
});

test('A asks B to be friends by e-mail; B accepts', { skip }, async () => {
  const { a, b } = apps;
  await page(a, `ui.click('#add-friend')`);
  await waitFor('the friend dialog', () => page(a, `ui.el('#friend-dialog').open`));
  await page(a, `ui.fill('#friend-email', ${JSON.stringify(users.b.email)})`);
  await page(a, `ui.click('#friend-form button[type=submit]')`);
  await waitFor('the dialog to close', () => page(a, `!ui.el('#friend-dialog').open`));
  await waitFor('the request among the sent ones', () => page(a, `ui.text('#outgoing').includes(${JSON.stringify(users.b.email)})`));

  await waitFor('the request at B', () => page(b, `ui.text('#requests').includes(${JSON.stringify(users.a.email)})`));
  assert.equal(await page(b, `ui.text('#request-count')`), '1');
  await page(b, `ui.button('#requests', 'Принять').click(), true`);

  await waitFor('A among B\'s friends', () => page(b, `ui.text('#friends').includes(${JSON.stringify(users.a.email)})`));
  await waitFor('B among A\'s friends', () => page(a, `ui.text('#friends').includes(${JSON.stringify(users.b.email)})`));
  assert.equal(await page(b, `ui.el('#request-section').hidden`), true);
  assert.equal(await page(a, `ui.el('#outgoing-section').hidden`), true);
  // Both are connected, so each sees the other online.
  assert.match(await page(a, `ui.text('#friends')`), /В сети/);
  assert.match(await page(b, `ui.text('#friends')`), /В сети/);
});

test('A creates a channel inviting B; both open it', { skip }, async () => {
  const { a, b } = apps;
  await page(a, `ui.click('#new-room')`);
  await waitFor('the channel dialog', () => page(a, `ui.el('#room-dialog').open`));
  await page(a, `ui.fill('#new-name', ${JSON.stringify(channelName)})`);
  const ticked = await page(a, `(() => {
    const choice = [...document.querySelectorAll('#create-guests label.choice')]
      .find((label) => label.textContent.includes(${JSON.stringify(users.b.email)}));
    choice?.querySelector('input[type=checkbox]').click();
    return choice?.querySelector('input').checked ?? false;
  })()`);
  assert.equal(ticked, true, 'B is offered as a guest');
  await page(a, `ui.click('#room-form button[type=submit]')`);
  await waitFor('the dialog to close', () => page(a, `!ui.el('#room-dialog').open`));

  for (const [key, app] of Object.entries(apps)) {
    await waitFor(`the channel in ${key}'s list`, () => page(app, `ui.text('#rooms .room .name') === ${JSON.stringify(channelName)}`));
    await page(app, `ui.click('#rooms .room')`);
    await waitFor(`${key} in the channel`, () => page(app, `ui.text('#room-name') === ${JSON.stringify(channelName)} && !ui.el('#room-content').hidden`));
  }
  // The owner may invite more; the guest may not.
  assert.equal(await page(a, `ui.el('#invite').hidden`), false);
  assert.equal(await page(b, `ui.el('#invite').hidden`), true);
  await waitFor('both members listed at A', () => page(a, `document.querySelectorAll('#members .member').length === 2`));
  await waitFor('both members listed at B', () => page(b, `document.querySelectorAll('#members .member').length === 2`));
});

test('A writes a message; B sees it in the history with A\'s name', { skip }, async () => {
  const { a, b } = apps;
  await page(a, `ui.fill('#draft', ${JSON.stringify(messageText)})`);
  await waitFor('the send button', () => page(a, `!ui.el('#send').disabled`));
  await page(a, `ui.click('#send')`);
  await waitFor('the composer to empty', () => page(a, `ui.el('#draft').value === ''`));

  const seen = await waitFor('the message at B', () => page(b, `(() => {
    const last = [...document.querySelectorAll('#history article.message')].at(-1);
    return last && { name: last.querySelector('header strong').textContent, text: last.querySelector('.message-body p').textContent, html: last.querySelector('.message-body p').innerHTML };
  })()`));
  assert.deepEqual(seen, { name: users.a.name, text: messageText, html: messageText });
  assert.equal(await page(b, `ui.text('#chat-total')`), '1');
  await waitFor('the message at A too', () => page(a, `ui.text('#history article.message .message-body p') === ${JSON.stringify(messageText)}`));
});

test('B goes on air; A sees B\'s status line change', { skip }, async () => {
  const { a, b } = apps;
  assert.deepEqual(await memberStatus(a, users.b.name), { status: 'В комнате', on: false });
  await page(b, `ui.click('#voice-toggle')`);
  await waitFor('B on air', () => page(b, `ui.text('#voice-title') === 'Вы в эфире'`));
  assert.equal(await page(b, `ui.text('#voice-action')`), 'Выйти из эфира');
  const status = await waitFor('B\'s new status at A', async () => {
    const member = await memberStatus(a, users.b.name);
    return member?.on && member;
  });
  assert.deepEqual(status, { status: 'В эфире', on: true });
  // A itself stays off air.
  assert.equal(await page(a, `ui.text('#voice-title')`), 'Вне эфира');
});

// The loudest RMS, over `ms`, of what the page's peer audio elements play:
// their sources, measured together in the page with Web Audio.
const playedLevel = (app, ms) => page(app, `(async () => {
  const context = new AudioContext();
  const meters = [...document.querySelectorAll('audio')].filter((a) => a.srcObject).map((a) => {
    const meter = context.createAnalyser();
    context.createMediaStreamSource(a.srcObject).connect(meter);
    return meter;
  });
  const samples = new Float32Array(2048);
  let loudest = 0;
  for (const end = performance.now() + ${ms}; performance.now() < end;) {
    for (const meter of meters) {
      meter.getFloatTimeDomainData(samples);
      loudest = Math.max(loudest, Math.sqrt(samples.reduce((sum, x) => sum + x * x, 0) / samples.length));
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  await context.close();
  return meters.length ? loudest : -1;
})()`);

// Three seconds of the fake microphone's steady tone.
const LISTEN_MS = 3000;
const HEARD_RMS = 0.01;

test('A goes on air too; each hears the other, measured on the received audio', { skip }, async () => {
  const { a, b } = apps;
  await page(a, `ui.click('#voice-toggle')`);
  await waitFor('A on air', () => page(a, `ui.text('#voice-title') === 'Вы в эфире'`));
  for (const [listener, speaker] of [['a', 'b'], ['b', 'a']]) {
    // Connected, and the peer's track arrived at its audio element.
    await waitFor(`${speaker} connected at ${listener}`, async () =>
      (await memberStatus(apps[listener], users[speaker].name))?.status === 'В эфире'
      && page(apps[listener], `[...document.querySelectorAll('audio')].some((a) => a.srcObject)`));
    const level = await playedLevel(apps[listener], LISTEN_MS);
    assert.ok(level > HEARD_RMS, `${listener} hears ${speaker}: ${level}`);
  }
});

// The tone never stops, so the row lights within a few samples once the
// first packets arrive.
const SPEAKING_WAIT_MS = 20000;

test('each one\'s fake microphone makes their row "speaking" at the other', { skip }, async () => {
  for (const [listener, speaker] of [['a', 'b'], ['b', 'a']]) {
    // The page keeps a note of whether the row ever lit.
    await page(apps[listener], `(() => {
      const row = [...document.querySelectorAll('#members .member')]
        .find((r) => r.querySelector('strong')?.firstChild?.textContent === ${JSON.stringify(users[speaker].name)});
      window.__lit = row.classList.contains('speaking');
      new MutationObserver(() => { window.__lit ||= row.classList.contains('speaking'); })
        .observe(row, { attributes: true, attributeFilter: ['class'] });
      return true;
    })()`);
    await waitFor(`${speaker} speaking at ${listener}`, () => page(apps[listener], 'window.__lit'), { timeout: SPEAKING_WAIT_MS });
  }
});

test('B turns A down to 0 %: what B plays of A is silent; back at 100 % A is heard again', { skip }, async () => {
  const { b } = apps;
  const setVolume = (value) => page(b, `(() => {
    const row = [...document.querySelectorAll('#members .member')]
      .find((r) => r.querySelector('strong')?.firstChild?.textContent === ${JSON.stringify(users.a.name)});
    row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 10, clientY: 10 }));
    const slider = ui.el('#member-volume');
    slider.value = '${value}';
    slider.dispatchEvent(new Event('input', { bubbles: true }));
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    return ui.el('#member-popover').hidden;
  })()`);
  assert.equal(await setVolume(0), true);
  assert.equal(await playedLevel(b, LISTEN_MS), 0);
  assert.equal(await setVolume(100), true);
  // Back on the direct stream, the element takes a moment to play again.
  let level = 0;
  for (let tries = 0; tries < 5 && level <= HEARD_RMS; tries++) level = await playedLevel(b, LISTEN_MS);
  assert.ok(level > HEARD_RMS, `A heard again: ${level}`);
});

test('screenshots of both windows', { skip }, async () => {
  for (const key of ['a', 'b']) {
    const file = await screenshot(screens[key].display, path.join(outputDir, `e2e-${key}.png`));
    assert.ok((await fs.stat(file)).size > 0);
  }
});
