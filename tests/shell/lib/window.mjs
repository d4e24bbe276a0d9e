// Runs the real client executable in an X server of its own and drives its
// page through Chromium's remote debugging protocol on loopback.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import CDP from 'chrome-remote-interface';
import { inHome, reachIntoHome } from './homes.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const outputDir = path.join(repoRoot, 'test-output/shell');
export const testPage = path.join(here, '../fixtures/page');

export const zemlorBin = process.env.ZEMLOR_BIN ?? path.join(repoRoot, 'build/zemlor');
const closeWindowBin = process.env.ZEMLOR_CLOSE_WINDOW ?? path.join(repoRoot, 'build/zemlor-close-window');
const xInputBin = process.env.ZEMLOR_X_INPUT ?? path.join(repoRoot, 'build/zemlor-x-input');
export const seedTokenBin = process.env.ZEMLOR_SEED_TOKEN ?? path.join(repoRoot, 'build/zemlor-seed-token');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls check() until it returns a truthy value; every wait has a bound.
export async function waitFor(what, check, { timeout = 30000, every = 100 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

// Settles as `promise` does, or fails once `limit` ms have passed.
export async function withinTime(promise, limit, what) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${limit} ms waiting for ${what}`)), limit);
  });
  promise.catch?.(() => {}); // a failure after the time limit is nobody's business
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

export async function tempDir(prefix = 'zemlor-shell-') {
  return fs.mkdtemp(path.join(os.tmpdir(), prefix));
}

// A loopback port that nothing listens on at the moment.
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Xvfb on a display number it picks itself (-displayfd).
export async function startDisplay() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 15000);
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    xvfb.on('exit', () => reject(new Error('Xvfb exited')));
  });
  return {
    display: `:${number}`,
    stop: () => { xvfb.kill(); },
  };
}

// What the window looks like to the X server: title and geometry.
export async function windowGeometry(display, title = 'Zemlor') {
  const { stdout } = await run('xwininfo', ['-name', title], { env: { ...process.env, DISPLAY: display } });
  const number = (label) => Number(stdout.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return { x: number('Absolute upper-left X'), y: number('Absolute upper-left Y'), width: number('Width'), height: number('Height') };
}

export async function screenshot(display, file) {
  await fs.mkdir(path.dirname(file), { recursive: true });
  await run('import', ['-display', display, '-window', 'root', file]);
  return file;
}

export async function pixel(file, x, y) {
  const { stdout } = await run('convert', [file, '-format', `%[pixel:p{${x},${y}}]`, 'info:']);
  return stdout.trim();
}

// The environment of a client (or another browser program) on a private
// desktop: the X display, its own home and XDG folders, the given session bus
// or none, Chromium's fake microphone, and none of the caller's connection
// settings. Chromium runs as root only without its sandbox.
export function desktopEnvironment({ display, home, bus }) {
  const env = { ...process.env };
  // The desktop is the test's X server, whatever session runs the tests.
  for (const name of ['APPDATA', 'ZEMLOR_CONFIG', 'TOLVA_CONFIG', 'ZEMLOR_WEB_ORIGIN', 'ZEMLOR_TEST_PAGE_DIR',
    'QTWEBENGINE_REMOTE_DEBUGGING', 'ZEMLOR_REMOTE_DEBUGGING', 'WAYLAND_DISPLAY', 'XDG_SESSION_TYPE']) delete env[name];
  Object.assign(env, {
    DISPLAY: display,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: home,
    // No session bus: the token store finds nothing unless a test brings one.
    DBUS_SESSION_BUS_ADDRESS: bus ?? `unix:path=${path.join(home, 'no-bus')}`,
    // A fake microphone, so a granted request has a device to open.
    QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream',
  });
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  return env;
}

// The user's default browser for web addresses under `home`: a desktop entry
// that only records what it is given. Returns the file it writes, one address a line.
export async function installRecordingBrowser(home) {
  const opened = path.join(home, 'opened.txt');
  const browser = path.join(home, 'browser.sh');
  await fs.writeFile(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  await fs.mkdir(path.join(home, 'data/applications'), { recursive: true });
  await fs.writeFile(path.join(home, 'data/applications/test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
  await fs.mkdir(path.join(home, 'config'), { recursive: true });
  await fs.writeFile(path.join(home, 'config/mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n');
  return opened;
}

// Starts the client. `env` adds to (or, with undefined, removes from) the
// environment; by default each run gets its own data folders and the test page.
// `cwd` is where it looks for ".secrets/zemlor-client.json" (default: this process's).
// `args` go to the client; `netns` runs it in that network namespace (homes.mjs).
export async function launch({ display, home, env = {}, page = testPage, cwd, args = [], netns }) {
  const port = await freePort();
  const fullEnv = {
    ...desktopEnvironment({ display, home }),
    ZEMLOR_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    ...(page ? { ZEMLOR_TEST_PAGE_DIR: page } : {}),
  };
  for (const [name, value] of Object.entries(env)) {
    if (value === undefined) delete fullEnv[name];
    else fullEnv[name] = value;
  }

  const [program, argv] = netns ? inHome(netns, zemlorBin, args) : [zemlorBin, args];
  const child = spawn(program, argv, { env: fullEnv, cwd, stdio: ['ignore', 'ignore', 'pipe'] });
  const reach = netns ? await reachIntoHome(netns, port, home) : null;
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let hasExited = false;
  exited.then(() => { hasExited = true; });

  const target = await waitFor('the page target', async () => {
    if (hasExited) throw new Error(`zemlor exited early: ${stderr}`);
    const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`, { signal: AbortSignal.timeout(5000) })).json();
    return targets.find((t) => t.type === 'page' && t.url.startsWith('zemlor://app/'));
  }).catch((err) => {
    child.kill('SIGKILL');
    reach?.stop();
    throw new Error(`${err.message}; stderr: ${stderr}`);
  });
  const client = await CDP({ host: '127.0.0.1', port, target: target.id });
  await client.Runtime.enable();

  const app = {
    child,
    client,
    stderr: () => stderr,
    // Evaluates an expression in the page, awaiting a promise; returns its
    // value. A page or client that stops answering fails the step within
    // `limit` ms instead of hanging the test.
    async evaluate(expression, { limit = 120000 } = {}) {
      const answer = client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
      const { result, exceptionDetails } = await withinTime(answer, limit, `the page to answer ${expression.slice(0, 60)}`);
      if (exceptionDetails) {
        const { exception } = exceptionDetails;
        throw new Error(exception?.description ?? `${exceptionDetails.text} ${JSON.stringify(exception?.value)}`);
      }
      return result.value;
    },
    async loaded() {
      return waitFor('the page to load', async () => (await app.evaluate('document.readyState')) === 'complete');
    },
    // Presses one key in the window through the X server: ('r', 'ctrl').
    async press(keysym, ...modifiers) {
      await run(xInputBin, ['Zemlor', keysym, ...modifiers], { env: { ...process.env, DISPLAY: display } });
    },
    // Closes the window as a window manager would and waits for the exit.
    async close() {
      await client.close().catch(() => {});
      await waitFor('the window to close', async () => {
        if (hasExited) return true;
        await run(closeWindowBin, ['Zemlor'], { env: { ...process.env, DISPLAY: display } }).catch(() => {});
        return hasExited;
      }, { timeout: 30000, every: 500 });
      reach?.stop();
      return { ...(await exited), stderr };
    },
    kill() {
      client.close().catch(() => {});
      if (!hasExited) child.kill('SIGKILL');
      reach?.stop();
    },
  };
  await app.loaded();
  return app;
}

// Starts the client as a friend runs it: the real page, the home as working
// folder, and the token store of `keyring`'s session bus.
export function launchFriend({ display, home, keyring, args = [] }) {
  return launch({
    display, home, cwd: home, page: null, args,
    env: { APPDATA: path.join(home, 'appdata'), DBUS_SESSION_BUS_ADDRESS: keyring.address },
  });
}

// Evaluates an expression in a sandboxed frame of the page, whose origin is
// not the page's, with the given permissions policy; the frame is removed after.
export async function evaluateInForeignFrame(app, expression, { allow = '' } = {}) {
  await app.evaluate(`new Promise((resolve) => {
    const frame = Object.assign(document.createElement('iframe'), { srcdoc: '<p>frame</p>', onload: resolve });
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.setAttribute('allow', ${JSON.stringify(allow)});
    document.body.append(frame);
  })`);
  try {
    const { frameTree } = await app.client.Page.getFrameTree();
    const { executionContextId } = await app.client.Page.createIsolatedWorld({ frameId: frameTree.childFrames[0].frame.id });
    const { result } = await app.client.Runtime.evaluate({ expression, contextId: executionContextId, awaitPromise: true, returnByValue: true });
    return result.value;
  } finally {
    await app.evaluate('document.querySelector("iframe").remove()');
  }
}

// Runs the client to its end without a window of interest (start-up failures).
export async function runToExit({ display, home, env = {} }) {
  const fullEnv = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, 'no-bus')}`,
    ...env,
  };
  if (process.getuid?.() === 0) fullEnv.QTWEBENGINE_DISABLE_SANDBOX = '1';
  return new Promise((resolve) => {
    execFile(zemlorBin, [], { env: fullEnv, timeout: 30000 }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code : 0, stderr });
    });
  });
}
