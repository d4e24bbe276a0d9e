// A private D-Bus session with an unlocked GNOME keyring: the real Secret
// Service for the client's token store, gone when the test ends.
import { execFile, spawn } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { startSessionBus } from './bus.mjs';
import { waitFor } from './window.mjs';

const run = promisify(execFile);

// `socket`: the bus listens on this file (see bus.mjs).
export async function startKeyring(home, { socket } = {}) {
  const bus = await startSessionBus({ socket });
  const { address } = bus;
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_RUNTIME_DIR: home, DBUS_SESSION_BUS_ADDRESS: address };

  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  keyring.stdin.end('test-password');
  await waitFor('the secret service', async () => {
    const { stdout } = await run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames'], { env });
    return stdout.includes('org.freedesktop.secrets');
  }, { timeout: 10000 });

  return {
    address,
    env,
    stop() {
      keyring.kill();
      bus.stop();
    },
  };
}
