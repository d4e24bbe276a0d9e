// The tray: the real client under Xvfb with the real page and chat server, a
// stand-in tray (StatusNotifierWatcher) on its session bus that reads the
// icon and drives its menu as a desktop's panel does, and a stand-in window
// manager that sees the window ask for attention and to be activated. A
// second person is a plain WebSocket client of the same server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import WebSocket from 'ws';
import { startSessionBus } from './lib/bus.mjs';
import { mapState, startTray, useManagedDisplay } from './lib/desktop.mjs';
import { startKeyring } from './lib/keyring.mjs';
import { acceptFriend, createChannel, goOnAir, online, openChannel, page } from './lib/people.mjs';
import { serverBin, startServer } from './lib/server.mjs';
import { desktopEnvironment, launch, seedTokenBin, tempDir, waitFor, zemlorBin } from './lib/window.mjs';

const run = promisify(execFile);

const skip = !serverBin || !existsSync(serverBin) ? 'this build has no zemlor-server target' : false;

const alice = { email: 'alice.tray@example.com', token: 'tray-token-alice-0123456789abcdefghij' };
const bob = { email: 'bob.tray@example.com', token: 'tray-token-bob-0123456789abcdefghijklm' };

const looks = {
  idle: 'Zemlor — вне эфира',
  onAir: 'Zemlor — в эфире',
  muted: 'Zemlor — в эфире, микрофон выключен',
};

const desk = useManagedDisplay();

const item = async (tray) => (await tray.ask('item')).item;
const menu = async (tray) => (await tray.ask('menu')).menu;

// The menu's items as a user sees them: the visible labels, separators as '—'.
async function visibleMenu(tray) {
  return (await menu(tray)).filter((entry) => entry.visible).map((entry) => (entry.separator ? '—' : entry.label));
}

async function clickItem(tray, label) {
  const entry = (await menu(tray)).find((e) => e.visible && e.label === label);
  assert.ok(entry, `the menu has "${label}"`);
  await tray.ask(`click ${entry.id}`);
}

// Waits until the item shows `toolTip`; returns the item.
const itemShowing = (tray, toolTip) =>
  waitFor(`the tray to show "${toolTip}"`, async () => {
    const shown = await item(tray);
    return shown.toolTip === toolTip && shown;
  });

const windowRequests = () => desk.windowManager.requests();

// Bob, as a WebSocket client of the server: his commands, and the snapshots he gets.
async function connectBob(server) {
  const socket = new WebSocket(`${server.chatUrl}/account`, { headers: { 'X-Zemlor-Session': bob.token } });
  const states = [];
  socket.on('message', (data) => {
    const message = JSON.parse(data.toString());
    if (message.type === 'state') states.push(message);
  });
  await waitFor('Bob connected', async () => states.length > 0, { timeout: 10000 });
  return {
    send: (command) => socket.send(JSON.stringify(command)),
    latest: () => states.at(-1),
    close: () => socket.close(),
  };
}

describe('with a tray on the desktop', { skip }, () => {
  let base;
  let home;
  let server;
  let keyring;
  let tray;
  let app;
  let bobClient;
  before(async () => {
    base = await tempDir('zemlor-tray-');
    server = await startServer({ [alice.email]: alice.token, [bob.email]: bob.token });
    keyring = await startKeyring(base);
    // The tray is there before the client starts, as on a desktop.
    tray = await startTray(keyring.address);
    const config = path.join(base, 'zemlor-client.json');
    await fs.writeFile(config, JSON.stringify({ url: server.chatUrl }));
    await run(seedTokenBin, [server.origin, alice.token], { env: keyring.env, timeout: 15000 });
    home = path.join(base, 'alice');
    await fs.mkdir(home);
    app = await launch({
      display: desk.display, home, page: null,
      env: { APPDATA: path.join(home, 'appdata'), DBUS_SESSION_BUS_ADDRESS: keyring.address, ZEMLOR_WEB_ORIGIN: server.origin, ZEMLOR_CONFIG: config },
    });
    await waitFor('Alice online', () => online(app));
    bobClient = await connectBob(server);
  });
  after(async () => {
    bobClient?.close();
    app?.kill();
    tray?.stop();
    keyring?.stop();
    await server?.stop();
    if (base) await fs.rm(base, { recursive: true, force: true }).catch(() => {});
  });

  let idleIcon;
  test('the icon registers with the tray, idle, with its menu; the settings offer closing to the tray', async () => {
    await waitFor('the icon to register', async () => tray.registered());
    const shown = await itemShowing(tray, looks.idle);
    assert.equal(shown.status, 'Active');
    assert.equal(shown.menu, '/MenuBar');
    assert.ok(shown.icon.sizes.includes(16) && shown.icon.sizes.includes(32), `icon sizes ${shown.icon.sizes}`);
    idleIcon = shown.icon.digest;
    assert.deepEqual(await visibleMenu(tray), ['Открыть', '—', 'Выйти']);

    await page(app, `ui.click('#settings')`);
    await waitFor('the settings', () => page(app, `ui.el('#prefs').open`));
    assert.deepEqual(await page(app, `[ui.el('#close-to-tray-row').hidden, ui.el('#close-to-tray').checked]`), [false, true]);
    await page(app, `ui.el('#prefs').close()`);
  });

  test('on air, then muted and unmuted from the menu: icon, tooltip, label and the page agree', async () => {
    await createChannel(app, 'Эфир', bob.email);
    await openChannel(app, 'Эфир');
    await goOnAir(app);
    const onAir = await itemShowing(tray, looks.onAir);
    assert.deepEqual(await visibleMenu(tray), ['Открыть', 'Выключить микрофон', '—', 'Выйти']);

    await clickItem(tray, 'Выключить микрофон');
    await waitFor('the page muted', () => page(app, `ui.text('#voice-title') === 'Микрофон выключен'`));
    const muted = await itemShowing(tray, looks.muted);
    assert.deepEqual(await visibleMenu(tray), ['Открыть', 'Включить микрофон', '—', 'Выйти']);
    assert.equal(new Set([idleIcon, onAir.icon.digest, muted.icon.digest]).size, 3, 'three different icons');

    await clickItem(tray, 'Включить микрофон');
    await waitFor('the page unmuted', () => page(app, `ui.text('#voice-title') === 'Вы в эфире'`));
    assert.equal((await itemShowing(tray, looks.onAir)).icon.digest, onAir.icon.digest);

    await page(app, `ui.click('#voice-toggle')`);
    assert.equal((await itemShowing(tray, looks.idle)).icon.digest, idleIcon);
    assert.deepEqual(await visibleMenu(tray), ['Открыть', '—', 'Выйти']);
  });

  test('closing hides the window; the connection stays and events still arrive; "Открыть" brings it back', async () => {
    assert.equal(await mapState(desk.display), 'IsViewable');
    await desk.windowManager.close(app);
    assert.equal(app.child.exitCode, null, 'still running');
    assert.equal(await online(app), true);

    bobClient.send({ type: 'friend', email: alice.email });
    await acceptFriend(app, bob.email);
    await waitFor('Alice among Bob\'s friends', async () => bobClient.latest().friends?.some((f) => f.email === alice.email));

    const requests = windowRequests();
    await clickItem(tray, 'Открыть');
    await waitFor('the window shown', async () => (await mapState(desk.display)) === 'IsViewable');
    await waitFor('the window activated', async () => requests().includes('activate Zemlor'));
    await waitFor('the page focused', () => app.evaluate('document.hasFocus()'));
  });

  test('a call ringing while the window is in the tray brings it back, asking for attention', async () => {
    await desk.windowManager.close(app);

    const requests = windowRequests();
    const aliceId = bobClient.latest().friends.find((f) => f.email === alice.email).id;
    bobClient.send({ type: 'call', targets: [aliceId] });
    await waitFor('the call ringing', () => page(app, `ui.text('#incoming').includes('Входящий звонок')`));
    await waitFor('the window to ask for attention', async () => requests().includes('attention Zemlor'));
    assert.notEqual(await mapState(desk.display), 'IsUnMapped');
    await page(app, `ui.button('#incoming', 'Отклонить').click(), true`);
    await waitFor('the ring to stop', () => page(app, `ui.text('#incoming') === ''`));
  });

  test('a click on the icon itself opens the window', async () => {
    await desk.windowManager.close(app);
    await tray.ask('activate');
    await waitFor('the window shown', async () => (await mapState(desk.display)) === 'IsViewable');
  });

  test('starting the client again brings the window back from the tray, and the new start ends', async () => {
    await desk.windowManager.close(app);
    const env = { ...desktopEnvironment({ display: desk.display, home }), APPDATA: path.join(home, 'appdata') };
    await run(zemlorBin, [], { env, timeout: 30000 });
    await waitFor('the window shown', async () => (await mapState(desk.display)) === 'IsViewable');
    assert.equal(app.child.exitCode, null, 'the first still runs');
  });

  test('"Выйти" ends the client cleanly', async () => {
    const exited = new Promise((resolve) => app.child.once('exit', (code) => resolve(code)));
    await clickItem(tray, 'Выйти');
    assert.equal(await exited, 0);
    assert.doesNotMatch(app.stderr(), /dbus|StatusNotifier|QSystemTrayIcon/i);
  });
});

// Closing ends the client where no tray holds the way back, or where the
// user has turned closing to the tray off.
const closingQuits = [
  { name: 'without a tray: the setting is not offered', tray: false, rowHidden: true },
  { name: 'with a tray and the setting turned off', tray: true, rowHidden: false },
];
for (const { name, tray: withTray, rowHidden } of closingQuits) {
  test(`closing the window quits (${name})`, async () => {
    const bus = await startSessionBus();
    const tray = withTray ? await startTray(bus.address) : null;
    const app = await launch({ display: desk.display, home: await tempDir(), page: null, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    try {
      const answer = await app.evaluate(`App.Desktop(JSON.stringify({ onAir: false, muted: false, ringing: false, closeToTray: true, talkKey: '' }))`);
      assert.deepEqual(answer, { tray: withTray, talkKey: 'none' });
      await page(app, `ui.click('#settings')`);
      await waitFor('the settings', () => page(app, `ui.el('#prefs').open`));
      // The host's answer may come after the dialog opens; the row follows it.
      await waitFor(`the setting ${rowHidden ? 'hidden' : 'offered'}`, async () => (await page(app, `ui.el('#close-to-tray-row').hidden`)) === rowHidden);
      if (withTray) {
        await page(app, `ui.el('#close-to-tray').click(), ui.click('#prefs-form button[type=submit]')`);
        await waitFor('the settings saved', () => page(app, `!ui.el('#prefs').open`));
        assert.equal(await page(app, `JSON.parse(localStorage.getItem('zemlor.preferences')).closeToTray`), false);
      }
      const { code } = await app.close();
      assert.equal(code, 0);
    } finally {
      app.kill();
      tray?.stop();
      bus.stop();
    }
  });
}

test('a malformed report from the page is refused with a clear error', async () => {
  const app = await launch({ display: desk.display, home: await tempDir() });
  try {
    const reports = ['', 'null', '[]', '{"onAir":true}', '{"onAir":1,"muted":false,"ringing":false,"closeToTray":true,"talkKey":""}',
      '{"onAir":false,"muted":false,"ringing":false,"closeToTray":true}', '{"onAir":false,"muted":false,"ringing":false,"closeToTray":true,"talkKey":7}'];
    for (const report of reports) {
      const refusal = await app.evaluate(`App.Desktop(${JSON.stringify(report)}).then(() => 'accepted', (error) => error)`);
      assert.equal(refusal, 'Некорректное состояние окна', report);
    }
    assert.equal((await app.close()).code, 0);
  } finally {
    app.kill();
  }
});
