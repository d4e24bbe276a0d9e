// What people do in the real client's page, step by step, the way a click
// or a keystroke would: shared by the tests that drive two real clients.
// Knows nothing of servers: each person's client comes from launchTalking().
import fs from 'node:fs/promises';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { launch, seedTokenBin, waitFor } from './window.mjs';

const run = promisify(execFile);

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
export async function page(app, expression) {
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

export const online = (app) => page(app, `document.getElementById('network').classList.contains('online')`);

// Text of the status line under a member's name, or '' when not listed.
export const memberStatus = (app, name) => page(app, `(() => {
  const rows = [...document.querySelectorAll('#members .member')];
  const row = rows.find((r) => r.querySelector('strong')?.firstChild?.textContent === ${JSON.stringify(name)});
  return row ? { status: row.querySelector('small').textContent, on: row.classList.contains('on') } : null;
})()`);

// One second of a tone at 30 % of full scale, as a 48 kHz 16-bit mono WAV
// file; the fake microphone plays it in a loop.
export function steadyTone(frequency) {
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

// The loudest RMS, over `ms`, of what the page's peer audio elements play:
// their sources, measured together in the page with Web Audio.
export const playedLevel = (app, ms) => page(app, `(async () => {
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
export const LISTEN_MS = 3000;
export const HEARD_RMS = 0.01;

// ---- Steps people take together ---------------------------------------------

// Asks `email` to be friends through the friend dialog; done once the request
// is among the sent ones.
export async function askFriend(app, email) {
  await page(app, `ui.click('#add-friend')`);
  await waitFor('the friend dialog', () => page(app, `ui.el('#friend-dialog').open`));
  await page(app, `ui.fill('#friend-email', ${JSON.stringify(email)})`);
  await page(app, `ui.click('#friend-form button[type=submit]')`);
  await waitFor('the dialog to close', () => page(app, `!ui.el('#friend-dialog').open`));
  await waitFor('the request among the sent ones', () => page(app, `ui.text('#outgoing').includes(${JSON.stringify(email)})`));
}

// Waits for the request from `email`, then accepts it.
export async function acceptFriend(app, email) {
  await waitFor('the request', () => page(app, `ui.text('#requests').includes(${JSON.stringify(email)})`));
  await page(app, `ui.button('#requests', 'Принять').click(), true`);
  await waitFor('the new friend', () => page(app, `ui.text('#friends').includes(${JSON.stringify(email)})`));
}

// Creates a channel with the friend of address `guest` ticked; tells whether
// that friend was offered.
export async function createChannel(app, name, guest) {
  await page(app, `ui.click('#new-room')`);
  await waitFor('the channel dialog', () => page(app, `ui.el('#room-dialog').open`));
  await page(app, `ui.fill('#new-name', ${JSON.stringify(name)})`);
  const ticked = await page(app, `(() => {
    const choice = [...document.querySelectorAll('#create-guests label.choice')]
      .find((label) => label.textContent.includes(${JSON.stringify(guest)}));
    choice?.querySelector('input[type=checkbox]').click();
    return choice?.querySelector('input').checked ?? false;
  })()`);
  await page(app, `ui.click('#room-form button[type=submit]')`);
  await waitFor('the dialog to close', () => page(app, `!ui.el('#room-dialog').open`));
  return ticked;
}

// Opens the one channel in the list once it is there, and waits to be in it.
export async function openChannel(app, name) {
  await waitFor('the channel in the list', () => page(app, `ui.text('#rooms .room .name') === ${JSON.stringify(name)}`));
  await page(app, `ui.click('#rooms .room')`);
  await waitFor('being in the channel', () => page(app, `ui.text('#room-name') === ${JSON.stringify(name)} && !ui.el('#room-content').hidden`));
}

// Writes a message with the composer and sends it.
export async function say(app, text) {
  await page(app, `ui.fill('#draft', ${JSON.stringify(text)})`);
  await waitFor('the send button', () => page(app, `!ui.el('#send').disabled`));
  await page(app, `ui.click('#send')`);
  await waitFor('the composer to empty', () => page(app, `ui.el('#draft').value === ''`));
}

// The newest message in the history: author, text and the text's markup.
export const lastMessage = (app) => page(app, `(() => {
  const last = [...document.querySelectorAll('#history article.message')].at(-1);
  return last && { name: last.querySelector('header strong').textContent, text: last.querySelector('.message-body p').textContent, html: last.querySelector('.message-body p').innerHTML };
})()`);

export async function goOnAir(app) {
  await page(app, `ui.click('#voice-toggle')`);
  await waitFor('being on air', () => page(app, `ui.text('#voice-title') === 'Вы в эфире'`));
}

// Once `speaker` is connected at `listener` and their track plays there, the
// loudest level of what the listener plays over LISTEN_MS.
export async function levelHeard(listener, speaker) {
  await waitFor(`${speaker} connected`, async () =>
    (await memberStatus(listener, speaker))?.status === 'В эфире'
    && page(listener, `[...document.querySelectorAll('audio')].some((a) => a.srcObject)`));
  return playedLevel(listener, LISTEN_MS);
}

// Saves the settings with push to talk on or off and, when given, the key
// (a KeyboardEvent.code) chosen on the key button, then waits for the dialog
// to show `shows`: { open, note } (the note under the key, '' when none).
// The dialog closes, or shows a taken key's note, only once the host has
// answered, so each case's `shows` differs from what the dialog showed before.
export async function saveTalkSettings(client, { on, code }, shows) {
  await page(client, `ui.click('#settings')`);
  await waitFor('the settings', () => page(client, `ui.el('#prefs').open`));
  if (code) {
    await page(client, `(ui.click('#ptt-key'), ui.el('#ptt-key').dispatchEvent(new KeyboardEvent('keydown', { code: ${JSON.stringify(code)}, key: 'x', bubbles: true })))`);
  }
  await page(client, `(ui.el('#ptt').checked = ${on}, ui.click('#prefs-form button[type=submit]'))`);
  const seen = () => page(client, `({ open: ui.el('#prefs').open, note: ui.el('#ptt-note').hidden ? '' : ui.text('#ptt-note') })`);
  await waitFor(`the settings to show ${JSON.stringify(shows)}`, async () => JSON.stringify(await seen()) === JSON.stringify(shows));
  if (shows.open) await page(client, `ui.el('#prefs').close()`);
}

// Turns "close to tray" off, so that closing the window quits the client,
// as where no tray exists; done once the host has the setting.
export async function closeQuits(client) {
  await page(client, `ui.click('#settings')`);
  await waitFor('the settings', () => page(client, `ui.el('#prefs').open`));
  await page(client, `(ui.el('#close-to-tray').checked = false, ui.click('#prefs-form button[type=submit]'))`);
  await waitFor('the settings to close', () => page(client, `!ui.el('#prefs').open`));
}

// ---- Clients of people who talk ---------------------------------------------

// Starts the real page in a client whose fake microphone plays a steady tone
// of `tone` Hz, as a voice that keeps talking, instead of Chromium's short
// beeps. Each person needs a tone of their own: two identical tones look to
// the echo canceller like one's own loudspeaker heard back, and it silences
// the microphone of whoever hears the other first.
export async function launchTalking({ home, tone, env = {}, ...options }) {
  const voice = path.join(home, 'voice.wav');
  await fs.writeFile(voice, steadyTone(tone));
  return launch({
    ...options,
    home,
    page: null,
    env: {
      APPDATA: path.join(home, 'appdata'),
      ...env,
      QTWEBENGINE_CHROMIUM_FLAGS: `--use-fake-device-for-media-stream --use-file-for-fake-audio-capture=${voice}`,
    },
  });
}

// A person whose sign-in is already in the keyring: their token is stored
// for their own loopback origin at the server's port (so clients sharing one
// keyring each find only their own), and their talking client started on
// `display` with the connection file `config`.
export async function launchSignedIn({ user, serverPort, keyring, display, home, config }) {
  user.origin = `http://${user.host}:${serverPort}`;
  await run(seedTokenBin, [user.origin, user.token], { env: keyring.env, timeout: 15000 });
  return launchTalking({
    display,
    home,
    tone: user.tone,
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.address, ZEMLOR_WEB_ORIGIN: user.origin, ZEMLOR_CONFIG: config },
  });
}

// Closes each client as a window manager would, or ends it when that fails.
export async function closeAll(apps) {
  for (const app of Object.values(apps)) {
    try {
      await app.close();
    } catch {
      app.kill();
    }
  }
}
