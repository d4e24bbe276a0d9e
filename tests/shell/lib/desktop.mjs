// Stand-ins for the desktop around the client, for the tests that watch what
// it asks of the desktop: a window manager that reports focus and attention
// requests and closes windows, a notification service, a tray
// (StatusNotifierWatcher) and the desktop portal's global shortcuts on a
// session bus. The real ones cannot run here; these speak the same
// protocols (X11, D-Bus).
import { execFile } from 'node:child_process';
import { after, before } from 'node:test';
import path from 'node:path';
import { promisify } from 'node:util';
import { startLines } from './lines.mjs';
import { repoRoot, startDisplay, waitFor } from './window.mjs';

const run = promisify(execFile);
const serviceBin = process.env.ZEMLOR_NOTIFICATION_SERVICE ?? path.join(repoRoot, 'build/zemlor-notification-service');
const windowManagerBin = process.env.ZEMLOR_X_WINDOW_MANAGER ?? path.join(repoRoot, 'build/zemlor-x-window-manager');
const closeWindowBin = process.env.ZEMLOR_CLOSE_WINDOW ?? path.join(repoRoot, 'build/zemlor-close-window');
const trayHostBin = process.env.ZEMLOR_TRAY_HOST ?? path.join(repoRoot, 'build/zemlor-tray-host');
const portalBin = process.env.ZEMLOR_PORTAL_SERVICE ?? path.join(repoRoot, 'build/zemlor-portal-service');

// Whether the client's window is shown on `display`: 'IsViewable' or 'IsUnMapped'.
export async function mapState(display) {
  const { stdout } = await run('xwininfo', ['-name', 'Zemlor'], { env: { ...process.env, DISPLAY: display } });
  return stdout.match(/Map State:\s+(\w+)/)[1];
}

// Gives the calling test file a display with the stand-in window manager,
// started before its first test (and so before any client) and stopped
// after its last: `desk.display` and `desk.windowManager` once started.
export function useManagedDisplay() {
  const desk = {};
  before(async () => {
    desk.screen = await startDisplay();
    desk.display = desk.screen.display;
    desk.windowManager = await startWindowManager(desk.display);
  });
  after(() => {
    desk.windowManager?.stop();
    desk.screen?.stop();
  });
  return desk;
}

// The stand-in window manager on a display, started before the client,
// which reads what the window manager supports when it starts. `requests()`
// gives what it was asked from the moment `requests` itself was called.
export async function startWindowManager(display) {
  const manager = startLines(windowManagerBin, ['run'], { ...process.env, DISPLAY: display });
  await waitFor('the window manager', async () => manager.lines.includes('ready'), { timeout: 10000 });
  return {
    ...manager,
    requests() {
      const start = manager.lines.length;
      return () => manager.lines.slice(start);
    },
    // Takes the focus from every window, as a click on another program would.
    async unfocus(app) {
      await run(windowManagerBin, ['unfocus'], { env: { ...process.env, DISPLAY: display } });
      await waitFor('the window to lose focus', async () => (await app.evaluate('document.hasFocus()')) === false);
    },
    // Closes the window as a window manager would, with the focus elsewhere
    // (where a window manager puts it once the active window has gone); done
    // once the window is hidden. The focus moves first, while the page can
    // still tell when the window has taken note of it.
    async close(app) {
      await this.unfocus(app);
      await run(closeWindowBin, ['Zemlor'], { env: { ...process.env, DISPLAY: display } });
      await waitFor('the window hidden', async () => (await mapState(display)) === 'IsUnMapped');
    },
  };
}

// The stand-in notification service on the bus; `calls` are the calls it has
// printed, and `write('click ID')` or `write('dismiss ID')` acts as the user.
export async function startNotificationService(busAddress, args = []) {
  const service = startLines(serviceBin, args, { ...process.env, DBUS_SESSION_BUS_ADDRESS: busAddress });
  const parsed = () => service.lines.map((line) => JSON.parse(line));
  await waitFor('the notification service', async () => parsed().some((line) => line.ready), { timeout: 10000 });
  return { ...service, calls: (name) => parsed().filter((line) => line.call === name) };
}

// The stand-in tray on `address`; ask(command) answers with the reply's JSON.
export async function startTray(address) {
  const host = startLines(trayHostBin, [], { ...process.env, DBUS_SESSION_BUS_ADDRESS: address });
  const parsed = () => host.lines.map((line) => JSON.parse(line));
  await waitFor('the tray', async () => parsed().some((line) => line.ready), { timeout: 10000 });
  return {
    ...host,
    registered: () => parsed().find((line) => line.registered),
    async ask(command) {
      const start = host.lines.length;
      host.write(command);
      const reply = await waitFor(`the tray's answer to ${command}`, async () => host.lines[start] && JSON.parse(host.lines[start]), { timeout: 10000 });
      if (reply.error) throw new Error(`${command}: ${reply.error}`);
      return reply;
    },
  };
}

// The stand-in portal on the bus at `address`; `calls(name)` are the calls
// it has printed, `write('activate ID')` or `write('deactivate ID')` acts
// as the user pressing or releasing a bound shortcut, and `write('end')`
// ends the last session bound, as the portal itself may.
export async function startPortal(address, args = []) {
  const portal = startLines(portalBin, args, { ...process.env, DBUS_SESSION_BUS_ADDRESS: address });
  const parsed = () => portal.lines.map((line) => JSON.parse(line));
  await waitFor('the portal', async () => parsed().some((line) => line.ready), { timeout: 10000 });
  return { ...portal, calls: (name) => parsed().filter((line) => line.call === name) };
}
