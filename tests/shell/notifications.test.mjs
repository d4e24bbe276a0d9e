// The page's notifications on the desktop: the real client under Xvfb, a
// stand-in notification service on a private session bus, and the X side of
// focus and attention that a window manager would see.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startSessionBus } from './lib/bus.mjs';
import { startNotificationService, useManagedDisplay } from './lib/desktop.mjs';
import { evaluateInForeignFrame, launch, sleep, tempDir, waitFor } from './lib/window.mjs';

const run = promisify(execFile);
const callTitle = 'Входящий звонок · Аня';

// The display has a stand-in window manager from the start, as the client
// reads what it supports when it starts.
const desk = useManagedDisplay();

const windowRequests = () => desk.windowManager.requests();
const unfocus = (app) => desk.windowManager.unfocus(app);
const startService = (bus, args) => startNotificationService(bus.address, args);

// Creates a notification in the page, kept under `name`, whose events are
// recorded in order in window.notificationEvents[name].
function notify(app, name, title, options = {}) {
  return app.evaluate(`(() => {
    window.notifications ??= {};
    window.notificationEvents ??= {};
    const events = window.notificationEvents[${JSON.stringify(name)}] = [];
    const notification = new Notification(${JSON.stringify(title)}, ${JSON.stringify(options)});
    for (const type of ['show', 'click', 'close', 'error']) notification.addEventListener(type, () => events.push(type));
    window.notifications[${JSON.stringify(name)}] = notification;
    return true;
  })()`);
}

const eventsOf = (app, name) => app.evaluate(`window.notificationEvents[${JSON.stringify(name)}]`);
const waitForEvent = (app, name, type) =>
  waitFor(`"${type}" on notification ${name}`, async () => (await eventsOf(app, name)).includes(type), { timeout: 10000 });

// Creates a notification in the page and waits until both sides have seen it:
// the page's "show" event and the service's Notify call, which it returns.
async function notifyShown(app, service, name, title, options) {
  const before = service.calls('Notify').length;
  await notify(app, name, title, options);
  await waitForEvent(app, name, 'show');
  return waitFor('Notify', async () => service.calls('Notify')[before]);
}

describe('with a notification service on the session bus', () => {
  let bus;
  let service;
  let app;
  before(async () => {
    bus = await startSessionBus();
    service = await startService(bus);
    app = await launch({ display: desk.display, home: await tempDir(), env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  });
  after(() => {
    app?.kill();
    service?.stop();
    bus?.stop();
  });

  test('the page may notify without asking; a frame of another origin may not', async () => {
    assert.equal(await app.evaluate('Notification.permission'), 'granted');
    assert.equal(await app.evaluate('Notification.requestPermission()'), 'granted');

    assert.notEqual(await evaluateInForeignFrame(app, 'Notification.requestPermission()'), 'granted');
  });

  test('a call ringing in an unfocused window: the desktop shows it, the window asks for attention, a click brings it forward', async () => {
    await unfocus(app);
    const requests = windowRequests();
    const shown = await notifyShown(app, service, 'call', callTitle);
    assert.deepEqual(
      { app: shown.app, summary: shown.summary, body: shown.body, icon: shown.icon, actions: shown.actions, hints: shown.hints, replaces: shown.replaces },
      { app: 'Zemlor', summary: callTitle, body: '', icon: 'zemlor', actions: ['default', 'Открыть'], hints: { 'desktop-entry': 'zemlor' }, replaces: 0 });
    await waitFor('the window to ask for attention', async () => requests().includes('attention Zemlor'));

    service.write(`click ${shown.id}`);
    await waitForEvent(app, 'call', 'close');
    assert.deepEqual(await eventsOf(app, 'call'), ['show', 'click', 'close']);
    await waitFor('the window to become active', async () => app.evaluate('document.hasFocus()'));
    assert.deepEqual(requests(), ['attention Zemlor', 'activate Zemlor']);
  });

  test('a notification while the window is active does not ask for attention', async () => {
    await app.press('a');  // gives the window the input focus
    await waitFor('the window to have focus', async () => app.evaluate('document.hasFocus()'));
    const requests = windowRequests();
    await notifyShown(app, service, 'focused', callTitle);
    await sleep(500);
    assert.deepEqual(requests(), []);
  });

  test('closed by the page: gone from the desktop; dismissed on the desktop: the page hears "close"', async () => {
    const { id } = await notifyShown(app, service, 'closedByPage', callTitle);
    await app.evaluate('window.notifications.closedByPage.close()');
    await waitFor('CloseNotification', async () => service.calls('CloseNotification').some((call) => call.id === id));

    const dismissed = await notifyShown(app, service, 'dismissed', callTitle);
    service.write(`dismiss ${dismissed.id}`);
    await waitForEvent(app, 'dismissed', 'close');
    assert.deepEqual(await eventsOf(app, 'dismissed'), ['show', 'close']);
  });

  test('a notification with the tag of a shown one takes its place', async () => {
    const first = await notifyShown(app, service, 'first', callTitle, { tag: 'call' });
    const second = await notifyShown(app, service, 'second', 'Входящий звонок · Борис', { tag: 'call' });
    assert.deepEqual([second.replaces, second.id, second.summary], [first.id, first.id, 'Входящий звонок · Борис']);
  });

  // The body is the page's plain text, whatever the service makes of bodies.
  const bodies = [
    { name: 'a service that reads bodies as text gets it as it is', args: [], expect: '<b>Аня</b> & Ко' },
    { name: 'a service that reads bodies as markup gets it escaped', args: ['--body-markup'], expect: '&lt;b&gt;Аня&lt;/b&gt; &amp; Ко' },
  ];
  for (const { name, args, expect } of bodies) {
    test(`the body: ${name}`, async () => {
      service.stop();
      await waitFor('the old service to leave the bus', async () => {
        const { stdout } = await run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
          '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames'], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address } });
        return !stdout.includes('org.freedesktop.Notifications');
      });
      service = await startService(bus, args);
      const shown = await notifyShown(app, service, 'body', callTitle, { body: '<b>Аня</b> & Ко' });
      assert.equal(shown.body, expect);
    });
  }
});

test('closing the window takes its notifications off the desktop', async () => {
  const bus = await startSessionBus();
  const service = await startService(bus);
  const app = await launch({ display: desk.display, home: await tempDir(), env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  try {
    const { id } = await notifyShown(app, service, 'call', callTitle);
    assert.equal((await app.close()).code, 0);
    await waitFor('CloseNotification', async () => service.calls('CloseNotification').some((call) => call.id === id));
  } finally {
    app.kill();
    service.stop();
    bus.stop();
  }
});

// Nothing to show notifications with: nothing is shown, the window still asks
// for attention, and the client goes on working and says nothing about it.
const withoutService = [
  { name: 'no session bus', bus: false },
  { name: 'a session bus without a notification service', bus: true },
];
for (const { name, bus: withBus } of withoutService) {
  test(`without a notification service (${name})`, async () => {
    const bus = withBus ? await startSessionBus() : undefined;
    const home = await tempDir();
    const env = bus ? { DBUS_SESSION_BUS_ADDRESS: bus.address } : {};
    const app = await launch({ display: desk.display, home, env });
    try {
      await unfocus(app);
      const requests = windowRequests();
      await notify(app, 'call', callTitle);
      await waitFor('the window to ask for attention', async () => requests().includes('attention Zemlor'));
      await sleep(1000);
      assert.deepEqual(await eventsOf(app, 'call'), []);
      assert.equal(await app.evaluate('App.HasSession()'), false);
      const { code, stderr } = await app.close();
      assert.equal(code, 0);
      assert.doesNotMatch(stderr, /d-?bus|notification|Входящий/i);
    } finally {
      app.kill();
      bus?.stop();
    }
  });
}
