// A private D-Bus session bus, gone when the test stops it. With `socket` it
// listens on that file instead of an abstract socket, which programs in
// another network namespace could not reach.
import { spawn } from 'node:child_process';
import { waitFor } from './window.mjs';

export async function startSessionBus({ socket } = {}) {
  const listen = socket ? [`--address=unix:path=${socket}`] : [];
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1', ...listen], { stdio: ['ignore', 'pipe', 'ignore'] });
  let printed = '';
  bus.stdout.on('data', (chunk) => { printed += chunk; });
  const address = await waitFor('the session bus', async () => printed.includes('\n') && printed.split('\n')[0], { timeout: 10000 });
  return { address, stop: () => bus.kill() };
}
