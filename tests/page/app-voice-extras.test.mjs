// Who is speaking, per-person volume, push to talk and a ringing call, in the
// real page with the fake bridge. The platform's voice levels and desktop
// notifications are stood in for where headless Chromium has none to give;
// the real levels are measured in voice-extras.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, music, saveSettings, standInNotifications, notifications } from './lib/app-harness.mjs';

const suite = useSuite();

const me = { id: 'me', name: 'Яна' };
const anton = { id: 'f1', name: 'Антон' };
const boris = { id: 'f2', name: 'Борис' };
const inChannel = (members) => ({ room: 'r1', rooms: [music], members });
const onAir = (app) => app.until(() => document.getElementById('voice-action').textContent === 'Выйти из эфира', null, 'on air');
const memberRow = (app, name) => app.page.locator('#members .member', { hasText: name });
const storedVolumes = (app) => app.page.evaluate(() => JSON.parse(localStorage.getItem('zemlor.memberVolume')));
const storedPrefs = (app) => app.page.evaluate(() => JSON.parse(localStorage.getItem('zemlor.preferences')));

async function popover(app) {
  return app.page.evaluate(() => ({
    shown: !document.getElementById('member-popover').hidden,
    name: document.getElementById('member-popover-name').textContent,
    volume: document.getElementById('member-volume').value,
    label: document.getElementById('member-volume-label').textContent,
    muted: document.getElementById('member-mute').checked,
  }));
}

async function slide(app, value) {
  await app.page.evaluate((v) => {
    const slider = document.getElementById('member-volume');
    slider.value = String(v);
    slider.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);
}

test('member volume: a popover on other members\' rows by right click or hover button, stored per account', async () => {
  const app = await suite.open();
  try {
    await app.online(inChannel([me, anton, boris]));
    assert.equal(await app.page.locator('#members .member-menu').count(), 2, 'no button on our own row');
    await memberRow(app, 'Яна').click({ button: 'right' });
    assert.equal((await popover(app)).shown, false, 'nothing for our own row');

    await memberRow(app, 'Антон').click({ button: 'right' });
    assert.deepEqual(await popover(app), { shown: true, name: 'Антон', volume: '100', label: '100%', muted: false });
    assert.deepEqual(await app.page.evaluate(() => {
      const s = document.getElementById('member-volume');
      return [s.className, s.min, s.max, s.step];
    }), ['member-volume', '0', '200', '5']);
    await slide(app, 150);
    await app.page.locator('#member-mute').check();
    assert.deepEqual(await popover(app), { shown: true, name: 'Антон', volume: '150', label: '150%', muted: true });
    assert.deepEqual(await storedVolumes(app), { f1: { volume: 150, muted: true } });
    await app.page.keyboard.press('Escape');
    assert.equal((await popover(app)).shown, false, 'Escape closes it');

    await memberRow(app, 'Борис').hover();
    await memberRow(app, 'Борис').locator('.member-menu').click();
    assert.deepEqual(await popover(app), { shown: true, name: 'Борис', volume: '100', label: '100%', muted: false });
    await slide(app, 60);
    await slide(app, 100);
    assert.deepEqual(await storedVolumes(app), { f1: { volume: 150, muted: true } }, 'back at the default, nothing is kept');
    await app.page.locator('#history').click();
    assert.equal((await popover(app)).shown, false, 'a click outside closes it');

    await memberRow(app, 'Антон').click({ button: 'right' });
    assert.equal((await popover(app)).volume, '150', 'reopened with the stored value');
    await app.state(inChannel([me, boris]));
    assert.equal((await popover(app)).shown, false, 'closed when that member leaves');
    assert.equal(await app.text('people-count'), '2');
    assert.deepEqual(await app.sent(), [], 'local only');
  } finally {
    await app.close();
  }
});

test('member volume: a damaged stored entry counts as empty, a damaged value as the default', async () => {
  const cases = [
    { stored: '{not json', expect: { volume: '100', muted: false } },
    { stored: '[{"volume":40}]', expect: { volume: '100', muted: false } },
    { stored: '{"f1":{"volume":"40","muted":"yes"}}', expect: { volume: '100', muted: false } },
    { stored: '{"f1":{"volume":205}}', expect: { volume: '100', muted: false } },
    { stored: '{"f1":{"volume":42.5,"muted":true}}', expect: { volume: '100', muted: true } },
    { stored: '{"f1":{"volume":40,"muted":true},"f9":7}', expect: { volume: '40', muted: true } },
    { stored: '{"__proto__":{"volume":40},"f1":{"volume":0}}', expect: { volume: '0', muted: false } },
  ];
  for (const { stored, expect } of cases) {
    const app = await suite.open({ storage: { 'zemlor.memberVolume': stored } });
    try {
      await app.online(inChannel([me, anton]));
      await memberRow(app, 'Антон').click({ button: 'right' });
      const { volume, muted } = await popover(app);
      assert.deepEqual({ volume, muted }, expect, stored);
      await slide(app, 35);
      assert.equal((await storedVolumes(app)).f1.volume, 35, stored);
    } finally {
      await app.close();
    }
  }
});

// The level each receiver reports and the own meter's RMS, set by the test.
function standInLevels(app) {
  return app.page.evaluate(() => {
    window.__remoteLevel = 0;
    window.__ownLevel = 0;
    RTCRtpReceiver.prototype.getSynchronizationSources = () => [{ source: 1, audioLevel: window.__remoteLevel, timestamp: 0 }];
    AnalyserNode.prototype.getByteTimeDomainData = function fill(samples) {
      const swing = Math.round(window.__ownLevel * 128);
      for (let i = 0; i < samples.length; i++) samples[i] = 128 + (i % 2 ? swing : -swing);
    };
  });
}

const setLevels = (app, remote, own) => app.page.evaluate(([r, o]) => {
  window.__remoteLevel = r;
  window.__ownLevel = o;
}, [remote, own]);

const speakingNames = (app) => app.page.locator('#members .member.speaking strong').evaluateAll(
  (names) => names.map((n) => n.firstChild.textContent));

test('speaking: lit above the level, held about 300 ms, never while muted, the row kept', async () => {
  const app = await suite.open();
  try {
    await standInLevels(app);
    await app.online(inChannel([me, anton, boris]));
    await app.click('#voice-toggle');
    await onAir(app);
    await app.state(inChannel([{ ...me, voice: 'v1' }, { ...anton, voice: 'v2' }, { ...boris, voice: 'v3', muted: true }]));
    await app.page.evaluate(() => {
      document.querySelector('#members .member:nth-child(2)').__kept = true;
    });

    await setLevels(app, 0.1, 0);
    await app.tick(100);
    assert.deepEqual(await speakingNames(app), ['Антон'], 'a muted member never speaks');
    await setLevels(app, 0.001, 0);
    await app.tick(200);
    assert.deepEqual(await speakingNames(app), ['Антон'], 'held');
    await app.tick(200);
    assert.deepEqual(await speakingNames(app), [], 'off after the hold');
    assert.equal(await app.page.evaluate(() => document.querySelector('#members .member:nth-child(2)').__kept), true,
      'the row changed its class, not its node');

    await setLevels(app, 0, 0.1);
    await app.tick(100);
    assert.deepEqual(await speakingNames(app), ['Яна'], 'our own row, from the meter');
    await app.click('#mute');
    assert.deepEqual(await speakingNames(app), [], 'muting ends it at once');
    await app.click('#mute');
    await app.tick(100);
    assert.deepEqual(await speakingNames(app), ['Яна']);
    await app.click('#voice-toggle');
    assert.deepEqual(await speakingNames(app), [], 'off air');
  } finally {
    await app.close();
  }
});

const micOpen = (app) => app.page.evaluate(() => window.__streams.at(-1).getAudioTracks()[0].enabled);
const muteShows = (app) => app.page.evaluate(() => {
  const mute = document.getElementById('mute');
  return { open: mute.classList.contains('ptt-open'), pressed: mute.getAttribute('aria-pressed') };
});

test('push to talk: the microphone opens only while the key is held in the window; nothing is sent', async () => {
  const app = await suite.open();
  try {
    await app.online(inChannel([me]));
    await app.click('#settings');
    assert.deepEqual(await app.page.evaluate(() => [
      document.getElementById('ptt').checked, document.getElementById('ring-sound').checked,
      document.getElementById('ptt-key').textContent]), [false, true, 'Ё']);
    await app.page.locator('#prefs .close').click();
    await saveSettings(app, () => app.page.locator('#ptt').check());
    const { ptt, pttKey, ringSound } = await storedPrefs(app);
    assert.deepEqual({ ptt, pttKey, ringSound }, { ptt: true, pttKey: 'Backquote', ringSound: true });

    await app.click('#voice-toggle');
    await onAir(app);
    assert.equal(await micOpen(app), false, 'closed until the key is pressed');
    assert.deepEqual(await muteShows(app), { open: false, pressed: 'false' });
    await app.page.keyboard.down('Backquote');
    assert.equal(await micOpen(app), true);
    assert.deepEqual(await muteShows(app), { open: true, pressed: 'false' });
    await app.page.keyboard.up('Backquote');
    assert.equal(await micOpen(app), false);

    await app.page.keyboard.down('Backquote');
    await app.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.equal(await micOpen(app), false, 'losing focus closes it');
    await app.page.keyboard.up('Backquote');
    await app.page.keyboard.press('KeyV');
    assert.equal(await micOpen(app), false, 'other keys do nothing');
    assert.deepEqual(await app.sentOf('voice'), [{ type: 'voice', room: 'r1', enabled: true, muted: false }]);

    await saveSettings(app, async () => {
      await app.page.locator('#ptt-key').click();
      assert.equal(await app.text('ptt-key'), 'Нажмите клавишу…');
      await app.page.keyboard.press('Escape');
      assert.equal(await app.text('ptt-key'), 'Ё', 'Escape keeps the key');
      assert.equal(await app.page.evaluate(() => document.getElementById('prefs').open), true);
      await app.page.locator('#ptt-key').click();
      await app.page.keyboard.press('KeyV');
      assert.equal(await app.text('ptt-key'), 'V');
    });
    assert.equal((await storedPrefs(app)).pttKey, 'KeyV');
    await app.page.keyboard.down('Backquote');
    assert.equal(await micOpen(app), false, 'the old key no longer opens it');
    await app.page.keyboard.up('Backquote');
    await app.page.keyboard.down('KeyV');
    assert.equal(await micOpen(app), true);
    await app.page.keyboard.up('KeyV');

    await app.click('#mute');
    await app.page.keyboard.down('KeyV');
    assert.equal(await micOpen(app), false, 'muted stays muted');
    await app.page.keyboard.up('KeyV');
    await app.click('#mute');

    await saveSettings(app, () => app.page.locator('#ptt').uncheck());
    assert.equal(await micOpen(app), true, 'open again without push to talk');
  } finally {
    await app.close();
  }
});

// Records the page's tone oscillators with their audio contexts.
const watchTones = (app) => app.page.evaluate(() => {
  window.__tones = [];
  const Real = OscillatorNode;
  window.OscillatorNode = class extends Real {
    constructor(context, options) {
      super(context, options);
      window.__tones.push(context);
    }
  };
});

const toneStates = (app) => app.page.evaluate(() => [...new Set(window.__tones)].map((context) => context.state));
const untilTone = (app, states) => app.until((s) => JSON.stringify([...new Set(window.__tones)].map((c) => c.state)) === s,
  JSON.stringify(states), `tone ${states}`);

const ringing = { id: 'c1', name: 'Антон' };

test('ring tone: plays while a call rings and stops on accept, decline, end, a drop or the setting', async () => {
  const endings = [
    { name: 'accept', end: async (app) => {
      await app.page.locator('#incoming .ring button', { hasText: 'Принять' }).click();
      await app.tick();
      assert.deepEqual((await app.sent()).at(-1), { type: 'acceptCall', room: 'c1' });
      await app.state({ room: 'c1', rooms: [music], call: { name: 'Антон' }, members: [me, anton] });
    } },
    { name: 'decline', end: async (app) => {
      await app.page.locator('#incoming .ring button', { hasText: 'Отклонить' }).click();
      await app.tick();
      await app.state({ rooms: [music] });
    } },
    { name: 'caller ends', end: (app) => app.state({ rooms: [music] }) },
    { name: 'link drops', end: (app) => app.emit({ type: 'offline' }) },
    { name: 'setting off', end: (app) => saveSettings(app, () => app.page.locator('#ring-sound').uncheck()) },
  ];
  for (const { name, end } of endings) {
    const app = await suite.open();
    try {
      await app.online({ rooms: [music] });
      await watchTones(app);
      await app.state({ rooms: [music], incoming: [ringing] });
      await untilTone(app, ['running']);
      assert.equal(await app.page.evaluate(() => window.__tones.length), 2, name);
      await app.state({ rooms: [music], incoming: [ringing, { id: 'c2', name: 'Борис' }] });
      assert.deepEqual(await toneStates(app), ['running'], `${name}: one tone for any number of calls`);
      await app.state({ rooms: [music], incoming: [ringing] });
      await end(app);
      await untilTone(app, ['closed']);
    } finally {
      await app.close();
    }
  }
});

test('ring tone: with "Звук звонка" off a call rings silently', async () => {
  const app = await suite.open({ storage: { 'zemlor.preferences': '{"name":"Яна","ringSound":false}' } });
  try {
    await app.online({ rooms: [music] });
    await watchTones(app);
    await app.state({ rooms: [music], incoming: [ringing] });
    assert.equal(await app.page.locator('#incoming .ring').count(), 1);
    assert.deepEqual(await toneStates(app), []);
  } finally {
    await app.close();
  }
});

test('a call ringing in an unfocused window shows a desktop notification, closed when it stops ringing', async () => {
  const cases = [
    { name: 'unfocused, allowed', permission: 'granted', focused: false, asked: 0, shown: true },
    { name: 'unfocused, not yet asked', permission: 'default', focused: false, asked: 1, shown: true },
    { name: 'unfocused, refused', permission: 'denied', focused: false, asked: 0, shown: false },
    { name: 'focused', permission: 'granted', focused: true, asked: 0, shown: false },
  ];
  for (const { name, permission, focused, asked, shown } of cases) {
    const app = await suite.open();
    try {
      await app.online({ rooms: [music] });
      await standInNotifications(app, permission, focused);
      await app.state({ rooms: [music], incoming: [ringing, { id: 'c2', name: 'Борис <b>' }] });
      await app.state({ rooms: [music], incoming: [ringing, { id: 'c2', name: 'Борис <b>' }] });
      const titles = shown ? ['Входящий звонок · Антон', 'Входящий звонок · Борис <b>'] : [];
      assert.deepEqual(await notifications(app), titles.map((title) => ({ title, silent: true, closed: false })), name);
      assert.equal(await app.page.evaluate(() => window.__asked), asked, name);
      await app.state({ rooms: [music], incoming: [ringing] });
      assert.deepEqual((await notifications(app)).map((n) => n.closed), shown ? [false, true] : [], name);
      await app.state({ rooms: [music] });
      assert.deepEqual((await notifications(app)).map((n) => n.closed), shown ? [true, true] : [], name);
    } finally {
      await app.close();
    }
  }
});
