// The client window and its bridge, run for real under Xvfb.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { promisify } from 'node:util';
import { evaluateInForeignFrame, freePort, installRecordingBrowser, launch, outputDir, pixel, runToExit, screenshot, startDisplay, tempDir, waitFor, windowGeometry } from './lib/window.mjs';

const run = promisify(execFile);
let screen;
before(async () => { screen = await startDisplay(); });
after(() => screen?.stop());

describe('the window', () => {
  let app;
  let home;
  let foreignDebugging;
  before(async () => {
    home = await tempDir();
    // Meant for some other program: the client must not open it.
    foreignDebugging = await freePort();
    app = await launch({ display: screen.display, home, env: { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${foreignDebugging}` } });
  });
  after(() => app?.kill());

  test('is titled Zemlor, 1200×790, centred, at least 780×540', async () => {
    const geometry = await windowGeometry(screen.display);
    assert.deepEqual(geometry, { x: (1600 - 1200) / 2, y: (1000 - 790) / 2, width: 1200, height: 790 });
    const { stdout } = await run('xprop', ['-name', 'Zemlor', 'WM_NORMAL_HINTS'], { env: { ...process.env, DISPLAY: screen.display } });
    assert.match(stdout, /minimum size: 780 by 540/);
    assert.deepEqual(await app.evaluate('[innerWidth, innerHeight]'), [1200, 790]);
  });

  test('shows the dark background where the page paints nothing', async () => {
    const file = await screenshot(screen.display, path.join(outputDir, 'window-test-page.png'));
    assert.equal(await pixel(file, 800, 500), 'srgb(18,20,24)');
  });

  test('browser keys (reload, zoom, history) never reach the page; other keys do', async () => {
    await app.evaluate(`window.keys = []; window.notReloaded = true;
      addEventListener('keydown', (e) => keys.push((e.ctrlKey ? 'Ctrl+' : '') + (e.altKey ? 'Alt+' : '') + e.key)); 0`);
    const presses = [['a'], ['r', 'ctrl'], ['F5'], ['plus', 'ctrl'], ['minus', 'ctrl'], ['0', 'ctrl'], ['Left', 'alt'],
      ['f', 'ctrl'], ['p', 'ctrl'], ['c', 'ctrl'], ['b']];
    for (const press of presses) await app.press(...press);
    await waitFor('the last key', async () => (await app.evaluate('keys')).includes('b'));
    assert.deepEqual(await app.evaluate('keys'), ['a', 'Ctrl+c', 'b']);
    assert.deepEqual(await app.evaluate('[window.notReloaded, innerWidth, devicePixelRatio]'), [true, 1200, 1]);
  });

  test('the page runs in a secure context and gets the microphone without asking, and nothing else', async () => {
    assert.equal(await app.evaluate('isSecureContext'), true);
    const ask = (constraints) => `navigator.mediaDevices.getUserMedia(${constraints})
      .then((stream) => stream.getTracks().map((t) => t.kind), (err) => err.name)`;
    assert.deepEqual(await app.evaluate(ask('{ audio: true }')), ['audio']);
    assert.equal(await app.evaluate(ask('{ video: true }')), 'NotAllowedError');
    assert.equal(await app.evaluate(ask('{ audio: true, video: true }')), 'NotAllowedError');
    assert.equal(await app.evaluate(`document.documentElement.requestFullscreen().then(() => 'granted', () => 'refused')`), 'refused');

    // A frame of another origin, even one the page lets ask, gets nothing.
    assert.notDeepEqual(await evaluateInForeignFrame(app, ask('{ audio: true }'), { allow: 'microphone *' }), ['audio']);
  });

  test('sound plays without a click first, so a call can ring in a window left alone', async () => {
    assert.equal(await app.evaluate(`(async () => {
      const context = new AudioContext();
      await Promise.race([context.resume(), new Promise((resolve) => setTimeout(resolve, 2000))]);
      const state = context.state;
      await context.close();
      return state;
    })()`), 'running');
  });

  test('the page\'s console and policy reports never reach standard error', async () => {
    await app.evaluate(`console.error('zemlor-console-probe error'); console.warn('zemlor-console-probe warning');
      addEventListener('error', () => {}, { once: true }); setTimeout(() => { throw new Error('zemlor-console-probe thrown'); });
      document.head.append(Object.assign(document.createElement('script'), { textContent: 'window.zemlorProbe = 1' })); 0`);
    await app.evaluate('new Promise((resolve) => setTimeout(resolve, 1000))');
    assert.doesNotMatch(app.stderr(), /zemlor-console-probe|Content Security Policy|^js:/m);
  });

  test('opens no debugging port for QTWEBENGINE_REMOTE_DEBUGGING', async () => {
    const answer = await fetch(`http://127.0.0.1:${foreignDebugging}/json/list`).then(() => 'open', () => 'closed');
    assert.equal(answer, 'closed');
  });

  test('the page is served read-only from its own files under the security policy', async () => {
    assert.equal(await app.evaluate('location.href'), 'zemlor://app/index.html');
    assert.equal(await app.evaluate('window.inlineScriptRan'), undefined, 'inline script refused');
    assert.equal(await app.evaluate(`import('./probe.js').then(() => 'loaded', () => 'refused')`), 'loaded');
    assert.equal(await app.evaluate(`import('./nothing.js').then(() => 'loaded', () => 'refused')`), 'refused');
    assert.equal(await app.evaluate(`import('../../probe.js').then(() => 'loaded', () => 'refused')`), 'loaded');
    let requests = 0;
    const foreign = http.createServer((req, res) => { requests++; res.end('x'); });
    await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
    try {
      const url = `http://127.0.0.1:${foreign.address().port}/`;
      assert.equal(await app.evaluate(`fetch('${url}').then(() => 'loaded', () => 'refused')`), 'refused');
      assert.equal(await app.evaluate(`import('${url}x.js').then(() => 'loaded', () => 'refused')`), 'refused');
      assert.equal(requests, 0);
    } finally {
      foreign.close();
    }
  });
});

describe('the bridge', () => {
  let app;
  let home;
  let opened;
  before(async () => {
    home = await tempDir();
    opened = await installRecordingBrowser(home);
    app = await launch({ display: screen.display, home, env: { ZEMLOR_WEB_ORIGIN: 'http://127.0.0.1:9' } });
  });
  after(() => app?.kill());

  test('App and hostEvents exist before the page\'s first script runs', async () => {
    assert.deepEqual(await app.evaluate('window.bridgeAtFirstScript'), {
      app: 'object',
      methods: ['Connect', 'Desktop', 'HasSession', 'Login', 'Logout', 'OpenLink', 'Send', 'Server'],
      hostEventsOn: 'function',
    });
  });

  test('every call returns a promise that settles with the host\'s answer', async () => {
    const cases = [
      { call: 'App.HasSession()', expect: { ok: true, value: false } },
      { call: 'App.Server()', expect: { ok: true, value: { host: '127.0.0.1', invitation: false, provider: '' } } },
      { call: `App.Send('0b7e1f0c-6f3a-4d55-9a43-3f7c0f9d2c11', '{"type":"ping"}')`, expect: { ok: false, value: 'Нет соединения с сервером' } },
      { call: `App.Send('s', 'not json')`, expect: { ok: false, value: 'Некорректное сообщение' } },
      { call: `App.Connect('s', 'Гость')`, expect: { ok: false, value: 'Требуется вход через Google' } },
      { call: `App.Send('only one')`, expect: { ok: false, value: 'Некорректный вызов' } },
      { call: `App.Send('s', 5)`, expect: { ok: false, value: 'Некорректный вызов' } },
    ];
    // All at once: each runs on its own task and gets its own answer.
    const settled = await app.evaluate(`Promise.all([${cases.map((c) => c.call).join(',')}].map((p) =>
      p.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }))))`);
    assert.deepEqual(settled, cases.map((c) => c.expect));
    assert.equal(await app.evaluate(`App.Send('s', '{}').catch((e) => typeof e)`), 'string');
  });

  test('Login opens the website in the default browser; a reloaded page ignores the old answer', async () => {
    await app.evaluate(`window.loginOutcome = 'pending'; App.Login().then(() => { window.loginOutcome = 'resolved'; },
      (e) => { window.loginOutcome = e; }); 'started'`);
    const url = await waitFor('the browser to be opened', async () => (await fs.readFile(opened, 'utf8')).trim());
    assert.match(url, /^http:\/\/127\.0\.0\.1:9\/register#/);

    await app.client.Page.enable();
    await app.client.Page.reload();
    await app.loaded();
    assert.equal(await app.evaluate('window.loginOutcome'), undefined);
    // Signing out cancels the sign-in; its answer reaches a document that never asked.
    await app.evaluate(`App.Logout().catch(() => {})`);
    const errors = [];
    app.client.Runtime.exceptionThrown((e) => errors.push(e.exceptionDetails.text));
    await app.evaluate('new Promise((resolve) => setTimeout(resolve, 1000))');
    assert.deepEqual(errors, []);
    assert.equal(await app.evaluate('App.HasSession()'), false);
  });
});

test('a start-up failure writes one dated log line and exits with status 1', async () => {
  const home = await tempDir();
  const { code, stderr } = await runToExit({ display: screen.display, home, env: { ZEMLOR_TEST_PAGE_DIR: path.join(home, 'no-page') } });
  assert.equal(code, 1);
  assert.match(stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d Не удалось открыть файлы страницы\n$/);
});

test('a start prints nothing of Qt\'s own on standard error, unless ZEMLOR_QT_LOGS=1 asks for it', async () => {
  // The one line a test's debugging port brings with it is Chromium's, and
  // only there because the test asked for the port.
  const ownLines = (stderr) => stderr.split('\n').filter((line) => line !== '' && !line.startsWith('DevTools listening on '));
  for (const { asked, env } of [{ asked: false, env: {} }, { asked: true, env: { ZEMLOR_QT_LOGS: '1' } }]) {
    const app = await launch({ display: screen.display, home: await tempDir(), page: null, env });
    const { code, stderr } = await app.close();
    assert.equal(code, 0);
    if (asked) assert.match(stderr, /^qt\.webenginecontext:/m);
    else assert.deepEqual(ownLines(stderr), []);
  }
});

test('the compiled-in page opens in the window', async () => {
  const home = await tempDir();
  const app = await launch({ display: screen.display, home, page: null, env: { ZEMLOR_CONFIG: path.join(home, 'none.json') } });
  try {
    assert.equal(await app.evaluate('location.href'), 'zemlor://app/index.html');
    assert.deepEqual(await app.evaluate(`[typeof App, typeof hostEvents]`), ['object', 'object']);
    await waitFor('the page to paint', async () => (await app.evaluate('document.body?.className')) !== undefined);
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await screenshot(screen.display, path.join(outputDir, 'window.png'));
  } finally {
    const { code } = await app.close();
    assert.equal(code, 0);
  }
});
