// The sign-in page of zemlor-server in a real Chromium: from the fragment the
// client writes to the loopback callback, and the code it brings back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { chromium } from 'playwright-core';
import { startCallback, withTimeout, WAIT_MS } from './lib/signin.mjs';

// Starts the server on a free port and reads its origin from the line it prints.
function startServer() {
  const child = spawn(process.env.ZEMLOR_SERVER_BIN, ['--port', '0', '--data', ':memory:'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const origin = new Promise((resolve, reject) => {
    let output = '';
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const found = /website (http:\/\/[^,\s]+)/.exec(output);
      if (found) resolve(found[1]);
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
  return withTimeout(origin, 'server start').then((url) => ({ origin: url, stop: () => child.kill('SIGTERM') }));
}

async function openBrowser(t) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
  });
  t.after(() => browser.close());
  const page = await browser.newPage();
  page.setDefaultTimeout(WAIT_MS);
  return page;
}

test('the page sends the browser back with a code that the verifier exchanges for a token', async (t) => {
  const server = await startServer();
  t.after(server.stop);
  const callback = await startCallback();
  t.after(callback.close);
  const page = await openBrowser(t);

  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const state = crypto.randomBytes(32).toString('base64url');
  await page.goto(`${server.origin}/register#challenge=${challenge}&port=${callback.port}&state=${state}`);
  await page.fill('#email', 'page@example.com');
  await page.fill('#name', 'Страница');
  await page.click('button[type=submit]');

  const hit = await withTimeout(callback.hit, 'callback');
  assert.equal(hit.path, '/callback');
  assert.equal(hit.state, state);
  assert.match(hit.code, /^[A-Za-z0-9_-]{43}$/);

  const answer = await fetch(`${server.origin}/api/desktop/exchange`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: server.origin },
    body: JSON.stringify({ code: hit.code, port: callback.port, verifier }),
  });
  assert.equal(answer.status, 200);
  assert.match((await answer.json()).token, /^[A-Za-z0-9_-]{43}$/);
});

test('opened without the fragment the page says where to start and cannot submit', async (t) => {
  const server = await startServer();
  t.after(server.stop);
  const page = await openBrowser(t);
  await page.goto(`${server.origin}/register`);
  assert.equal(await page.textContent('#error'), 'Откройте эту страницу из приложения Zemlor.');
  assert.equal(await page.isDisabled('button[type=submit]'), true);
});
