// What the page tells the host of the window's surroundings (the tray, a
// ringing call, closing to the tray, the push-to-talk key held on the
// desktop) and what it does with the host's answers and events, in the real
// page with the fake bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, music, saveSettings } from './lib/app-harness.mjs';

const suite = useSuite();

const me = { id: 'me', name: 'Яна' };
const inChannel = { room: 'r1', rooms: [music], members: [me] };
const idle = { onAir: false, muted: false, ringing: false, closeToTray: true, talkKey: '' };
const heldOnDesktop = { tray: true, talkKey: 'desktop' };

const reports = async (app) => (await app.calls('Desktop')).map((c) => JSON.parse(c.args[0]));
const onAir = (app) => app.until(() => document.getElementById('voice-action').textContent === 'Выйти из эфира', null, 'on air');
const micOpen = (app) => app.page.evaluate(() => window.__streams.at(-1).getAudioTracks()[0].enabled);

async function fromHost(app, event) {
  await app.page.evaluate((e) => window.__bridge.emit('desktop', '', e), event);
  await app.tick();
}

async function settingsShow(app) {
  return app.page.evaluate(() => ({
    trayRow: !document.getElementById('close-to-tray-row').hidden,
    note: document.getElementById('ptt-note').hidden ? '' : document.getElementById('ptt-note').textContent,
    open: document.getElementById('prefs').open,
  }));
}

test('the host hears each change once: going on air, muting, a call ringing', async () => {
  const app = await suite.open({ desktop: heldOnDesktop });
  try {
    await app.online(inChannel);
    await app.state(inChannel); // nothing changed for the host
    assert.deepEqual(await reports(app), [idle]);

    await app.click('#voice-toggle');
    await onAir(app);
    await app.click('#mute');
    await app.state({ ...inChannel, incoming: [{ id: 'c1', name: 'Антон' }] });
    assert.deepEqual(await reports(app), [
      idle,
      { ...idle, onAir: true },
      { ...idle, onAir: true, muted: true },
      { ...idle, onAir: true, muted: true, ringing: true },
    ]);
  } finally {
    await app.close();
  }
});

test('the tray\'s microphone item mutes and unmutes on air, and does nothing off air', async () => {
  const app = await suite.open({ desktop: heldOnDesktop });
  try {
    await app.online(inChannel);
    await fromHost(app, { type: 'toggleMute' });
    assert.deepEqual(await app.sentOf('voice'), []);

    await app.click('#voice-toggle');
    await onAir(app);
    await fromHost(app, { type: 'toggleMute' });
    assert.equal(await app.text('voice-title'), 'Микрофон выключен');
    await fromHost(app, { type: 'toggleMute' });
    assert.equal(await app.text('voice-title'), 'Вы в эфире');
    assert.deepEqual((await app.sentOf('voice')).map((c) => c.muted), [false, true, false]);
  } finally {
    await app.close();
  }
});

test('in a call without a microphone the tray shows it off, and its microphone item does nothing', async () => {
  const app = await suite.open({ desktop: heldOnDesktop });
  try {
    await app.page.evaluate(() => {
      window.__refuseMicrophone = 'NotFoundError';
    });
    await app.online({ room: 'c1', rooms: [music], call: { name: 'Антон', waiting: true }, members: [me] });
    await app.until(() => document.getElementById('voice-title').classList.contains('reason'), null, 'listening only');
    await fromHost(app, { type: 'toggleMute' });
    assert.deepEqual(await app.sentOf('voice'), [{ type: 'voice', room: 'c1', enabled: true, muted: true }]);
    assert.equal(await app.text('voice-title'), 'Микрофон не найден. Проверьте подключение устройства');
    assert.deepEqual((await reports(app)).at(-1), { ...idle, onAir: true, muted: true });
  } finally {
    await app.close();
  }
});

test('push to talk with the key held on the desktop: the host\'s presses talk, and losing focus does not end them', async () => {
  const app = await suite.open({ desktop: heldOnDesktop });
  try {
    await app.online(inChannel);
    await saveSettings(app, () => app.page.locator('#ptt').check());
    assert.deepEqual((await reports(app)).at(-1), { ...idle, talkKey: 'Backquote' });

    await app.click('#voice-toggle');
    await onAir(app);
    assert.equal(await micOpen(app), false);
    await fromHost(app, { type: 'talk', down: true });
    assert.equal(await micOpen(app), true);
    await app.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.equal(await micOpen(app), true, 'the host reports the release wherever it happens');
    await fromHost(app, { type: 'talk', down: false });
    assert.equal(await micOpen(app), false);
  } finally {
    await app.close();
  }
});

test('the settings: closing to the tray where there is one; a key another program holds keeps the dialog open', async () => {
  const app = await suite.open({ desktop: { tray: true, talkKey: 'none' } });
  try {
    await app.click('#settings');
    assert.deepEqual(await settingsShow(app), { trayRow: true, note: '', open: true });
    await app.page.locator('#prefs .close').click();
    await saveSettings(app, () => app.page.locator('#close-to-tray').uncheck());
    assert.equal((await reports(app)).at(-1).closeToTray, false);

    await app.setAuto('Desktop', { ok: true, value: { tray: true, talkKey: 'taken' } });
    await app.click('#settings');
    await app.page.locator('#ptt').check();
    await app.click('#prefs-form button[type=submit]');
    await app.until(() => !document.getElementById('ptt-note').hidden, null, 'the note');
    assert.deepEqual(await settingsShow(app),
      { trayRow: true, note: 'Клавиша занята другой программой — выберите другую', open: true });

    await app.setAuto('Desktop', { ok: true, value: { tray: true, talkKey: 'desktop' } });
    await app.page.locator('#ptt-key').click();
    await app.page.keyboard.press('KeyV');
    await app.click('#prefs-form button[type=submit]');
    await app.until(() => !document.getElementById('prefs').open, null, 'settings saved');
    assert.deepEqual((await reports(app)).at(-1).talkKey, 'KeyV');
  } finally {
    await app.close();
  }
});

const notes = [
  { name: 'no tray, and no key held anywhere but in the window', offer: { tray: false, talkKey: 'windowOnly' },
    show: { trayRow: false, note: 'Кнопка рации работает, только пока окно активно', open: true } },
  { name: 'a host without the desktop call', offer: null, show: { trayRow: false, note: '', open: true } },
];
for (const { name, offer, show } of notes) {
  test(`the settings with ${name}`, async () => {
    const app = await suite.open({ desktop: offer ?? undefined, storage: { 'zemlor.preferences': '{"name":"Яна","ptt":true}' } });
    try {
      await app.click('#settings');
      assert.deepEqual(await settingsShow(app), show);
    } finally {
      await app.close();
    }
  });
}

test('a desktop that answers later: told so, the page asks again and shows the answer', async () => {
  const app = await suite.open({ desktop: { tray: true, talkKey: 'asking' }, storage: { 'zemlor.preferences': '{"name":"Яна","ptt":true}' } });
  try {
    await app.click('#settings');
    assert.deepEqual(await settingsShow(app), { trayRow: true, note: '', open: true });
    const asked = await reports(app);

    await app.setAuto('Desktop', { ok: true, value: { tray: true, talkKey: 'windowOnly' } });
    await fromHost(app, { type: 'offerChanged' });
    await app.until(() => !document.getElementById('ptt-note').hidden, null, 'the note');
    assert.deepEqual(await settingsShow(app), { trayRow: true, note: 'Кнопка рации работает, только пока окно активно', open: true });
    assert.deepEqual(await reports(app), [...asked, asked.at(-1)]);
  } finally {
    await app.close();
  }
});
