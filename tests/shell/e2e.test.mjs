// Two real clients and the real chat server on loopback, driven through the
// page the way a user would: friend request by e-mail, a channel with an
// invited friend, a message in its history, both going on air and hearing
// each other, who is speaking, one turning the other down, unread counts and
// reading back through a long channel, a notification while the window is
// inactive, the window closed to the tray and push to talk from another window.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { mapState, startNotificationService, startTray, startWindowManager } from './lib/desktop.mjs';
import { startKeyring } from './lib/keyring.mjs';
import { startLines } from './lib/lines.mjs';
import { serverBin, startServer } from './lib/server.mjs';
import { installRecordingBrowser, outputDir, repoRoot, screenshot, startDisplay, tempDir, waitFor } from './lib/window.mjs';
import {
  HEARD_RMS, LISTEN_MS, acceptFriend, askFriend, closeAll, closeQuits, createChannel, goOnAir, lastMessage, launchSignedIn,
  levelHeard, memberStatus, online, openChannel, page, playedLevel, saveTalkSettings, say,
} from './lib/people.mjs';

const run = promisify(execFile);
const xInputBin = process.env.ZEMLOR_X_INPUT ?? path.join(repoRoot, 'build/zemlor-x-input');

const skip = !serverBin || !existsSync(serverBin) ? 'this build has no zemlor-server target' : false;

// Each fake microphone plays its own tone (see launchTalking).
const users = {
  a: { email: 'alice.e2e@example.com', token: 'e2e-token-alice-0123456789abcdefghij', host: '127.0.0.1', tone: 440 },
  b: { email: 'bob.e2e@example.com', token: 'e2e-token-bob-0123456789abcdefghijklm', host: '127.0.0.2', tone: 1230 },
};
const channelName = 'Музыка';
const messageText = 'Привет, это проверка связи';

let base;
let server;
let keyring;
let notices; // the desktop's notification service, stood in on the session bus
let tray; // the desktop's tray, stood in there too, before the clients start (they look for it once)
let windowManager; // B's, stood in, so B's window can lose the focus
const screens = {};
const apps = {};

before(async () => {
  if (skip) return;
  base = await tempDir('zemlor-e2e-');
  server = await startServer({ [users.a.email]: users.a.token, [users.b.email]: users.b.token });
  keyring = await startKeyring(base);
  notices = await startNotificationService(keyring.address);
  tray = await startTray(keyring.address);

  const config = path.join(base, 'zemlor-client.json');
  await fs.writeFile(config, JSON.stringify({ url: server.chatUrl }));
  for (const [key, user] of Object.entries(users)) {
    screens[key] = await startDisplay();
    if (key === 'b') windowManager = await startWindowManager(screens.b.display);
    const home = path.join(base, key);
    await fs.mkdir(home);
    apps[key] = await launchSignedIn({ user, serverPort: server.port, keyring, display: screens[key].display, home, config });
  }
});

after(async () => {
  // With the tray there, closing would only hide the windows.
  for (const app of Object.values(apps)) await closeQuits(app).catch(() => {});
  await closeAll(apps);
  await server?.stop();
  notices?.stop();
  tray?.stop();
  windowManager?.stop();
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
  await askFriend(a, users.b.email);
  await waitFor('the request at B', () => page(b, `ui.text('#requests').includes(${JSON.stringify(users.a.email)})`));
  assert.equal(await page(b, `ui.text('#request-count')`), '1');
  await acceptFriend(b, users.a.email);

  await waitFor('B among A\'s friends', () => page(a, `ui.text('#friends').includes(${JSON.stringify(users.b.email)})`));
  assert.equal(await page(b, `ui.el('#request-section').hidden`), true);
  assert.equal(await page(a, `ui.el('#outgoing-section').hidden`), true);
  // Both are connected, so each sees the other online.
  assert.match(await page(a, `ui.text('#friends')`), /В сети/);
  assert.match(await page(b, `ui.text('#friends')`), /В сети/);
});

test('A creates a channel inviting B; both open it', { skip }, async () => {
  const { a, b } = apps;
  assert.equal(await createChannel(a, channelName, users.b.email), true, 'B is offered as a guest');
  for (const app of Object.values(apps)) await openChannel(app, channelName);
  // The owner may invite more; the guest may not.
  assert.equal(await page(a, `ui.el('#invite').hidden`), false);
  assert.equal(await page(b, `ui.el('#invite').hidden`), true);
  await waitFor('both members listed at A', () => page(a, `document.querySelectorAll('#members .member').length === 2`));
  await waitFor('both members listed at B', () => page(b, `document.querySelectorAll('#members .member').length === 2`));
});

test('A writes a message; B sees it in the history with A\'s name', { skip }, async () => {
  const { a, b } = apps;
  await say(a, messageText);
  const seen = await waitFor('the message at B', () => lastMessage(b));
  assert.deepEqual(seen, { name: users.a.name, text: messageText, html: messageText });
  assert.equal(await page(b, `ui.text('#chat-total')`), '1');
  await waitFor('the message at A too', () => page(a, `ui.text('#history article.message .message-body p') === ${JSON.stringify(messageText)}`));
});

test('A fixes a typo in a message, then deletes it; B sees both as they happen', { skip }, async () => {
  const { a, b } = apps;
  const typo = 'Встречаемся в восем';
  const fixed = 'Встречаемся в восемь';
  await say(a, typo);
  for (const [who, app] of Object.entries(apps)) {
    await waitFor(`the typo at ${who}`, async () => (await lastMessage(app))?.text === typo);
  }
  // B may do neither to A's message in A's channel.
  assert.equal(await page(b, `document.querySelectorAll('#history article.message .message-actions').length`), 0);

  await page(a, `ui.button('#history article.message:last-of-type', 'Изменить').click()`);
  await waitFor('the edit bar at A', () => page(a, `!ui.el('#edit-bar').hidden && ui.el('#draft').value === ${JSON.stringify(typo)}`));
  await say(a, fixed);
  // The mark follows the text inside its paragraph.
  await waitFor('the fixed text at B, marked', () => page(b, `(() => {
    const text = ui.el('#history article.message:last-of-type .message-body p');
    return text.firstChild.textContent === ${JSON.stringify(fixed)} && text.querySelector('.edited')?.textContent === 'изменено';
  })()`));

  await page(a, `ui.button('#history article.message:last-of-type', 'Удалить').click()`);
  await waitFor('the question at A', () => page(a, `ui.el('#delete-dialog').open`));
  await page(a, `ui.button('#delete-form', 'Удалить').click()`);
  for (const [who, app] of Object.entries(apps)) {
    await waitFor(`the message gone at ${who}`, async () => (await lastMessage(app))?.text === messageText);
  }
});

test('B goes on air; A sees B\'s status line change', { skip }, async () => {
  const { a, b } = apps;
  assert.deepEqual(await memberStatus(a, users.b.name), { status: 'В канале', on: false });
  await goOnAir(b);
  assert.equal(await page(b, `ui.text('#voice-action')`), 'Выйти из эфира');
  const status = await waitFor('B\'s new status at A', async () => {
    const member = await memberStatus(a, users.b.name);
    return member?.on && member;
  });
  assert.deepEqual(status, { status: 'В эфире', on: true });
  // A itself stays off air.
  assert.equal(await page(a, `ui.text('#voice-title')`), 'Вне эфира');
});

test('A goes on air too; each hears the other, measured on the received audio', { skip }, async () => {
  await goOnAir(apps.a);
  for (const [listener, speaker] of [['a', 'b'], ['b', 'a']]) {
    const level = await levelHeard(apps[listener], users[speaker].name);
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

test('A writes in a second channel: B sees it counted there and in the window title until B opens it; a link in it opens in B\'s browser', { skip }, async () => {
  const { a, b } = apps;
  const opened = await installRecordingBrowser(path.join(base, 'b'));
  assert.equal(await createChannel(a, 'Новости', users.b.email), true);
  // The new channel opens for A, who created it; B stays in the first one.
  await waitFor('A in the new channel', () => page(a, `ui.text('#room-name') === 'Новости'`));
  await say(a, 'Свежая новость: https://example.org/news.');

  const entry = `[...document.querySelectorAll('#rooms .room')].find((r) => r.querySelector('.name').textContent === 'Новости')`;
  await waitFor('the unread mark at B', () => page(b, `${entry}?.querySelector('.unread-count')?.textContent === '1'`));
  assert.equal(await page(b, `ui.text('#room-name')`), channelName);
  await waitFor('the count in the title of B\'s window', async () =>
    (await run('xwininfo', ['-name', '(1) Zemlor'], { env: { ...process.env, DISPLAY: screens.b.display } }).catch(() => null)) !== null);

  await page(b, `${entry}.click()`);
  await waitFor('B in the channel', () => page(b, `ui.text('#room-name') === 'Новости'`));
  assert.equal(await page(b, `!!${entry}.querySelector('.unread-count')`), false);
  assert.equal(await page(b, 'document.title'), 'Zemlor');

  await waitFor('the link', () => page(b, `!!document.querySelector('#history .message a')`));
  await page(b, `document.querySelector('#history .message a').click(), true`);
  const url = await waitFor('the browser', async () => existsSync(opened) && (await fs.readFile(opened, 'utf8')).trim());
  assert.equal(url, 'https://example.org/news');
});

test('B reads back in a long channel: older messages come in above as B scrolls up, down to the channel\'s start', { skip }, async () => {
  const { a, b } = apps;
  // "Новости" holds one message so far; 120 more make it longer than the 100 a channel opens with.
  await page(a, `(async () => {
    for (let n = 1; n <= 120; n++) {
      ui.fill('#draft', 'запись ' + n);
      ui.click('#send');
      while (ui.el('#draft').value !== '') await new Promise((resolve) => setTimeout(resolve, 5));
    }
    return true;
  })()`);
  await waitFor('the last of them at B', async () => (await lastMessage(b))?.text === 'запись 120');
  assert.equal(await page(b, `ui.text('#room-name')`), 'Новости');
  await waitFor('the newest hundred at B', () => page(b, `ui.text('#chat-total') === '100'`));
  assert.equal(await page(b, `ui.text('.history-head')`), '', 'the start is further back');

  const texts = `[...document.querySelectorAll('#history .message p')].map((p) => p.textContent)`;
  await page(b, `(document.getElementById('history').scrollTop = 0, true)`);
  await waitFor('the older page at B', () => page(b, `ui.text('#chat-total') === '121'`));
  await waitFor('the start of the channel', () => page(b, `ui.text('.history-head') === 'Это начало канала'`));
  const shown = await page(b, texts);
  assert.equal(shown.length, 121);
  assert.equal(shown[0], 'Свежая новость: https://example.org/news.');
  assert.deepEqual(shown.slice(1, 3), ['запись 1', 'запись 2']);
  assert.equal(shown.at(-1), 'запись 120');
});

test('B looks at another program: A\'s message shows on the desktop, and a click brings B to it', { skip }, async () => {
  const { a, b } = apps;
  const entry = (name) => `[...document.querySelectorAll('#rooms .room')].find((r) => r.querySelector('.name').textContent === ${JSON.stringify(name)})`;
  await page(b, `${entry(channelName)}.click(), true`);
  await waitFor('B in the first channel', () => page(b, `ui.text('#room-name') === ${JSON.stringify(channelName)}`));
  await windowManager.unfocus(b);

  const shownBefore = notices.calls('Notify').length;
  await say(a, 'Кто идёт в кино?');
  // Notifications of the messages before may still come in: this one is known by its text.
  const shown = await waitFor('the notification', async () =>
    notices.calls('Notify').slice(shownBefore).find((call) => call.body === 'Кто идёт в кино?'));
  assert.equal(shown.summary, `${users.a.name} · Новости`);
  notices.write(`click ${shown.id}`);
  await waitFor('B in the channel written to', () => page(b, `ui.text('#room-name') === 'Новости'`));
  await waitFor('B\'s window active', () => page(b, 'document.hasFocus()'));
});

test('B closes the window to the tray and A still hears B; with push to talk, B\'s key pressed in another window puts B on air', { skip }, async () => {
  const { a, b } = apps;
  await goOnAir(a);
  await goOnAir(b);
  assert.ok(await levelHeard(a, users.b.name) > HEARD_RMS, 'A hears B');

  await windowManager.close(b);
  assert.equal(await mapState(screens.b.display), 'IsUnMapped');
  const heard = await playedLevel(a, LISTEN_MS);
  assert.ok(heard > HEARD_RMS, `A still hears B with B's window closed: ${heard}`);

  await saveTalkSettings(b, { on: true }, { open: false, note: '' });
  await waitFor('B silent until the key', async () => (await playedLevel(a, LISTEN_MS)) < HEARD_RMS);
  // Another program has the focus, as after closing a window on a desktop.
  const other = startLines(xInputBin, ['--focus'], { ...process.env, DISPLAY: screens.b.display });
  const key = (action) => run(xInputBin, [action, 'grave'], { env: { ...process.env, DISPLAY: screens.b.display } });
  try {
    await waitFor('the other program focused', async () => other.lines.includes('focused'));
    await key('--press');
    await waitFor('B heard while the key is down', async () => (await playedLevel(a, LISTEN_MS)) > HEARD_RMS);
  } finally {
    await key('--release');
    other.stop();
  }
  await waitFor('B silent once it is up', async () => (await playedLevel(a, LISTEN_MS)) < HEARD_RMS);
});
