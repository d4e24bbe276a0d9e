// The two programs the client's idle figures are compared with, started on
// the same display with the same environment: a bare Qt WebEngine window
// with a static page, and Debian's Chromium showing our page as an app.
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { desktopEnvironment, freePort, repoRoot, waitFor } from '../../../tests/shell/lib/window.mjs';
import { makeHome, startProgram } from './desktop.mjs';

const bareBin = process.env.ZEMLOR_BENCH_BARE_BIN ?? path.join(repoRoot, 'build/zemlor-bench-bare-webengine');
const pageUrl = pathToFileURL(path.join(repoRoot, 'frontend/src/index.html')).href;
const asRoot = process.getuid?.() === 0;

// Remote debugging is on in all three programs, so that none is measured
// without the listener the others carry.
async function pageShown(port, url, timeout) {
  await waitFor('the baseline page', async () => {
    const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    return targets.some((t) => t.type === 'page' && t.url.startsWith(url));
  }, { timeout, every: 100 });
}

export async function startBareWebEngine({ display, base, timeout = 60000 }) {
  const { home } = await makeHome(base, 'bare-webengine');
  const port = await freePort();
  const program = startProgram(bareBin, [], { ...desktopEnvironment({ display, home }), QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` });
  await waitFor('the bare window to load its page', async () => {
    if (!program.running) throw new Error(`${bareBin} exited: ${program.output()}`);
    if (program.output().includes('failed')) throw new Error('the bare window failed to load its page');
    return program.output().includes('loaded');
  }, { timeout }).catch(async (error) => {
    await program.stop();
    throw error;
  });
  return program;
}

export async function startChromiumApp({ display, base, timeout = 60000 }) {
  const { home } = await makeHome(base, 'chromium');
  const port = await freePort();
  const program = startProgram('chromium', [
    `--app=${pageUrl}`,
    `--user-data-dir=${path.join(home, 'profile')}`,
    `--remote-debugging-port=${port}`,
    '--no-first-run',
    '--no-default-browser-check',
    // Nothing leaves the machine: no updates, no background services.
    '--disable-background-networking',
    '--disable-component-update',
    '--window-size=1200,790',
    ...(asRoot ? ['--no-sandbox'] : []),
  ], desktopEnvironment({ display, home }));
  await pageShown(port, pageUrl, timeout).catch(async (error) => {
    await program.stop();
    throw new Error(`${error.message}; chromium: ${program.output()}`);
  });
  return program;
}
