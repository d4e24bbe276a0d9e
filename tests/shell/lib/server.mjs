// The real chat server on loopback with an in-memory store: it picks its own
// port and prints its addresses, so nothing races for a port number.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { repoRoot } from './window.mjs';

// Empty when the build has no server target: the caller skips.
export const serverBin = process.env.ZEMLOR_SERVER_BIN ?? path.join(repoRoot, 'build/zemlor-server');

// tokens: { 'a@example.com': 'secret', ... }, accepted as sign-in tokens;
// options: more of the server's arguments (a data file, TLS, a key).
export async function startServer(tokens, options = ['--data', ':memory:']) {
  const args = ['--address', '127.0.0.1', '--port', '0', ...options];
  for (const [email, token] of Object.entries(tokens)) args.push('--dev-token', `${email}=${token}`);
  const child = spawn(serverBin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => { stdout += chunk; });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let hasExited = false;
  exited.then(() => { hasExited = true; });

  const stop = async () => {
    if (!hasExited) child.kill('SIGTERM');
    const timer = setTimeout(() => { if (!hasExited) child.kill('SIGKILL'); }, 5000);
    const result = await exited;
    clearTimeout(timer);
    return { ...result, stderr };
  };

  const origin = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`zemlor-server printed no address; stderr: ${stderr}`)), 15000);
    const look = () => {
      const found = stdout.match(/website (https?:\/\/127\.0\.0\.1:\d+)/);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    };
    child.stdout.on('data', look);
    exited.then(() => {
      clearTimeout(timer);
      reject(new Error(`zemlor-server exited: ${stderr}`));
    });
  }).catch(async (error) => {
    await stop();
    throw error;
  });
  const port = Number(new URL(origin).port);
  const chatScheme = origin.startsWith('https:') ? 'wss' : 'ws';
  return { port, origin, chatUrl: `${chatScheme}://127.0.0.1:${port}/ws`, stop, stderr: () => stderr };
}
