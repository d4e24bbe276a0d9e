// The real client executable, started in a private desktop and driven over
// Chromium's remote debugging protocol on loopback, the way a user would use
// it: clicks in the page, the browser hand-off for signing in.
import fs from 'node:fs/promises';
import path from 'node:path';
import CDP from 'chrome-remote-interface';
import { desktopEnvironment, freePort, repoRoot, waitFor, withinTime } from '../../../tests/shell/lib/window.mjs';
import { startProgram } from './desktop.mjs';

const zemlorBin = process.env.ZEMLOR_BIN ?? path.join(repoRoot, 'build/zemlor');

// Installs, in the page, a promise of the page's wall-clock time (ms) at
// which test() first holds: a MutationObserver checks it after every change
// below root, so nothing polls and the time is the page's own. test and root
// are page expressions. Yields the promise's index in window.__benchWatches.
const watchScript = (root, test) => `(() => {
  const test = () => ${test};
  const seen = new Promise((resolve) => {
    if (test()) { resolve(Date.now()); return; }
    const observer = new MutationObserver(() => {
      if (!test()) return;
      observer.disconnect();
      resolve(Date.now());
    });
    observer.observe(${root}, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  window.__benchWatches ??= [];
  return window.__benchWatches.push(seen) - 1;
})()`;

export async function launchClient({ display, home, bus, chatUrl, origin, timeout = 60000 }) {
  const port = await freePort();
  const config = path.join(home, 'zemlor-client.json');
  await fs.writeFile(config, JSON.stringify({ url: chatUrl }));
  const env = {
    ...desktopEnvironment({ display, home, bus }),
    // Both names: the host reads one or the other depending on its version.
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    ZEMLOR_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    ZEMLOR_CONFIG: config,
    ZEMLOR_WEB_ORIGIN: origin,
    // A page folder to measure instead of the compiled-in page, so that page
    // variants can be compared without rebuilding the client.
    ...(process.env.ZEMLOR_BENCH_PAGE_DIR ? { ZEMLOR_TEST_PAGE_DIR: process.env.ZEMLOR_BENCH_PAGE_DIR } : {}),
  };
  const startedAt = Date.now();
  const program = startProgram(zemlorBin, [], env);

  const target = await waitFor('the page target', async () => {
    if (!program.running) throw new Error(`zemlor exited early: ${program.output()}`);
    const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    return targets.find((t) => t.type === 'page' && t.url.startsWith('zemlor://app/'));
  }, { timeout, every: 50 }).catch(async (error) => {
    await program.stop();
    throw new Error(`${error.message}; output: ${program.output()}`);
  });
  const cdp = await CDP({ host: '127.0.0.1', port, target: target.id });
  await cdp.Runtime.enable();

  const client = {
    pid: program.pid,
    cdp, // the remote debugging session, for probes beyond the steps below
    startedAt,
    program,
    // Evaluates an expression in the page, awaiting a promise, within a time
    // limit: a page that stops answering fails the step instead of hanging it.
    async evaluate(expression, { limit = 30000 } = {}) {
      const answer = cdp.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
      const { result, exceptionDetails } = await withinTime(answer, limit, `the page to answer ${expression.slice(0, 80)}`);
      if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
      return result.value;
    },
    // Wall-clock time (ms) at which the page finished loading.
    async loadedAt() {
      await waitFor('the page to load', async () => (await client.evaluate('document.readyState')) === 'complete', { timeout, every: 50 });
      return client.evaluate(`performance.timeOrigin + performance.getEntriesByType('navigation')[0].loadEventEnd`);
    },
    // Starts watching for test to hold; at() then waits for the time it did.
    async watch(root, test) {
      const index = await client.evaluate(watchScript(root, test));
      return { at: (limit = timeout) => client.evaluate(`window.__benchWatches[${index}]`, { limit }) };
    },
    async when(root, test, limit = timeout) {
      return (await client.watch(root, test)).at(limit);
    },
    onlineAt(limit = timeout) {
      return client.when(`document.getElementById('conn-badge')`, `document.getElementById('conn-badge').classList.contains('online')`, limit);
    },
    // Lets the page call window[name](text) to hand text to handler, without
    // waiting for the page to answer anything (it may be too busy to).
    async binding(name, handler) {
      cdp.Runtime.bindingCalled((call) => {
        if (call.name === name) handler(call.payload);
      });
      await cdp.Runtime.addBinding({ name });
    },
    click(selector) {
      return client.evaluate(`(() => {
        const node = document.querySelector(${JSON.stringify(selector)});
        if (!node) throw new Error('no element ${selector}');
        if (node.disabled) throw new Error('${selector} is disabled');
        node.click();
        return true;
      })()`);
    },
    async stop() {
      await cdp.close().catch(() => {});
      await program.stop();
    },
  };
  return client;
}

// Signs in the way a user does: the sign-in button, the default browser
// opening the website, the website sending the browser back to the client.
export async function signIn(client, desktop, website, timeout = 60000) {
  const before = (await desktop.opened()).length;
  await client.click('#login');
  const url = await waitFor('the sign-in page in the default browser', async () => (await desktop.opened())[before], { timeout });
  await website.signInBrowser(url);
}
