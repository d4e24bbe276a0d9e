// The push-to-talk key in a Wayland session, held through the desktop
// portal's global shortcuts: the real client and page, drawing on Xvfb, with
// a Wayland session in its environment and the stand-in portal on its
// private session bus (the portal's global shortcuts need a Wayland desktop,
// which cannot run here).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startSessionBus } from './lib/bus.mjs';
import { startPortal } from './lib/desktop.mjs';
import { startLines } from './lib/lines.mjs';
import { page, saveTalkSettings } from './lib/people.mjs';
import { launch, repoRoot, sleep, startDisplay, tempDir, waitFor } from './lib/window.mjs';

const xInputBin = process.env.ZEMLOR_X_INPUT ?? path.join(repoRoot, 'build/zemlor-x-input');
const WINDOW_ONLY = 'Кнопка рации работает, только пока окно активно';
const SHORTCUT = { id: 'push-to-talk', description: 'Рация: микрофон открыт, пока клавиша нажата' };

let screen;
before(async () => {
  screen = await startDisplay();
});
after(() => screen?.stop());

// A client in a Wayland session whose bus has the stand-in portal started
// with `portalArgs` (none: no portal at all).
async function waylandClient(portalArgs) {
  const bus = await startSessionBus();
  const portal = portalArgs && await startPortal(bus.address, portalArgs);
  const app = await launch({
    display: screen.display, home: await tempDir(), page: null,
    env: { DBUS_SESSION_BUS_ADDRESS: bus.address, XDG_SESSION_TYPE: 'wayland', QT_QPA_PLATFORM: 'xcb' },
  });
  return {
    app,
    portal,
    stop() {
      app.kill();
      portal?.stop();
      bus.stop();
    },
  };
}

const talking = (app) => page(app, `ui.el('#mute').classList.contains('ptt-open')`);
const calls = (portal, name, count) =>
  waitFor(`${count} ${name} calls`, async () => portal.calls(name).length >= count && portal.calls(name));

test('the key is bound through the portal, talks while another window has the focus, and goes with the key', async () => {
  const { app, portal, stop } = await waylandClient([]);
  try {
    await app.evaluate(`window.talkEvents = [];
      hostEvents.on('desktop', (session, event) => { if (event.type === 'talk') window.talkEvents.push(event.down); });
      true`);
    await saveTalkSettings(app, { on: true }, { open: false, note: '' });
    const [first] = await calls(portal, 'BindShortcuts', 1);
    const [created] = portal.calls('CreateSession');
    assert.deepEqual(first, { call: 'BindShortcuts', session: created.session, parent: '', refused: false,
      shortcuts: [{ ...SHORTCUT, preferred_trigger: 'grave' }] });

    const other = startLines(xInputBin, ['--focus'], { ...process.env, DISPLAY: screen.display });
    try {
      await waitFor('the window to lose focus', async () => (await app.evaluate('document.hasFocus()')) === false);
      portal.write('activate push-to-talk');
      await waitFor('talking', () => talking(app));
      portal.write('deactivate push-to-talk');
      await waitFor('silent again', async () => !(await talking(app)));
      assert.deepEqual(await app.evaluate('window.talkEvents'), [true, false]);
    } finally {
      other.stop();
    }

    // Another key: the old session closes and a new one binds the new key.
    await saveTalkSettings(app, { on: true, code: 'KeyV' }, { open: false, note: '' });
    const [, second] = await calls(portal, 'BindShortcuts', 2);
    assert.deepEqual(portal.calls('Close').map((c) => c.session), [first.session]);
    assert.notEqual(second.session, first.session);
    assert.deepEqual(second.shortcuts, [{ ...SHORTCUT, preferred_trigger: 'v' }]);

    // Push to talk off: no session is left.
    await saveTalkSettings(app, { on: false }, { open: false, note: '' });
    await calls(portal, 'Close', 2);
    assert.deepEqual(portal.calls('Close').map((c) => c.session), [first.session, second.session]);
  } finally {
    stop();
  }
});

test('a session the portal ends lets a held key up and leaves the key to the window', async () => {
  const { app, portal, stop } = await waylandClient([]);
  try {
    await saveTalkSettings(app, { on: true }, { open: false, note: '' });
    await calls(portal, 'BindShortcuts', 1);
    portal.write('activate push-to-talk');
    await waitFor('talking', () => talking(app));

    portal.write('end');
    await waitFor('silent again', async () => !(await talking(app)));
    await page(app, `ui.click('#settings')`);
    await waitFor('the window-only note', () => page(app, `!ui.el('#ptt-note').hidden && ui.text('#ptt-note') === ${JSON.stringify(WINDOW_ONLY)}`));
    // Its presses no longer talk; the client does not close what the portal ended.
    portal.write('activate push-to-talk');
    await sleep(500);
    assert.equal(await talking(app), false);
    assert.deepEqual(portal.calls('Close'), []);
  } finally {
    stop();
  }
});

const windowOnly = [
  { name: 'the user refuses the binding', portal: ['--refuse'], asked: 1 },
  { name: 'the portal has no global shortcuts', portal: ['--without-shortcuts'], asked: 0 },
  { name: 'no portal is on the bus', portal: null, asked: 0 },
];
for (const { name, portal: portalArgs, asked } of windowOnly) {
  test(`where ${name}, the settings say the key works only in the window`, async () => {
    const { app, portal, stop } = await waylandClient(portalArgs);
    try {
      await saveTalkSettings(app, { on: true }, { open: false, note: WINDOW_ONLY });
      if (portal) {
        const bound = portal.calls('BindShortcuts');
        assert.equal(bound.length, asked);
        // A refused binding leaves no session behind.
        const closed = asked > 0 ? await calls(portal, 'Close', asked) : portal.calls('Close');
        assert.deepEqual(closed.map((c) => c.session), bound.map((c) => c.session));
      }
    } finally {
      stop();
    }
  });
}
