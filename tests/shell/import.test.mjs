// Importing a connection file: `zemlor --import FILE` and `zemlor FILE` (what
// opening an invite file runs). A good file is kept in the user's config
// folder for the user alone and the client starts with it; a bad one is
// refused on standard error and in a message box, and nothing starts. A
// later start hands its file to the client already running with the same
// folders, which takes it in, and ends; other folders keep their own window,
// and a killed client's leftovers do not stop the next start. Last,
// a friend with only a personal invite file signs in without a browser and
// comes online under the invited name, against the real server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { startKeyring } from './lib/keyring.mjs';
import { serverBin, startServer } from './lib/server.mjs';
import {
  desktopEnvironment, installRecordingBrowser, launch, launchFriend, repoRoot, startDisplay, tempDir, waitFor, zemlorBin,
} from './lib/window.mjs';

const run = promisify(execFile);
const closeWindowBin = process.env.ZEMLOR_CLOSE_WINDOW ?? path.join(repoRoot, 'build/zemlor-close-window');

let screen;
let base;

before(async () => {
  screen = await startDisplay();
  base = await tempDir('zemlor-import-');
});

after(async () => {
  screen?.stop();
  if (base) await fs.rm(base, { recursive: true, force: true }).catch(() => {});
});

const importedFile = (home) => path.join(home, 'config/zemlor/zemlor-client.json');
const mode = async (file) => (await fs.stat(file)).mode & 0o777;

// Runs the client with `args` until it exits by itself, or until the message
// box it shows has been closed the way a window manager closes it. A later
// start beside a running client ends by itself too.
function refusedRun(home, args, { display, cwd }) {
  const env = desktopEnvironment({ display: display ?? '', home });
  if (!display) delete env.DISPLAY;
  const child = spawn(zemlorBin, args, { env, cwd, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
  return {
    async closeBox() {
      await waitFor('the message box', async () => {
        await run(closeWindowBin, ['Zemlor'], { env: { ...process.env, DISPLAY: display } });
        return true;
      }, { timeout: 30000, every: 300 });
    },
    async result() {
      const code = await exited;
      clearTimeout(timer);
      return { code, stderr };
    },
  };
}

test('a file that fails the check is refused and the client does not start', async () => {
  const cases = [
    { what: 'damaged, in a message box', contents: '{"url":5}', args: (file) => ['--import', file], box: true, text: 'Повреждён файл подключения' },
    { what: 'not there, no display', contents: null, args: (file) => [file], box: false, text: 'Не удалось открыть файл подключения' },
    { what: '--import without a file', contents: null, args: () => ['--import'], box: false, text: 'Не удалось открыть файл подключения' },
    // Opened the ordinary way, a FIFO waits for a writer that never comes.
    { what: 'a FIFO', fifo: true, args: (file) => ['--import', file], box: false, text: 'Файл подключения должен быть обычным файлом' },
    { what: 'plain ws to another machine', contents: '{"url":"ws://192.0.2.7:8080/ws"}', args: (file) => [file], box: false,
      text: 'Для удалённого сервера требуется WSS' },
  ];
  for (const c of cases) {
    const home = await tempDir('zemlor-refused-');
    const file = path.join(home, 'friend.zemlor');
    if (c.contents) await fs.writeFile(file, c.contents);
    if (c.fifo) await run('mkfifo', [file]);
    const client = refusedRun(home, c.args(file), { display: c.box ? screen.display : null });
    if (c.box) await client.closeBox();
    const { code, stderr } = await client.result();
    assert.equal(code, 1, `${c.what}: ${stderr}`);
    assert.match(stderr, new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ${c.text}\\n$`), c.what);
    assert.equal(existsSync(importedFile(home)), false, c.what);
  }
});

test('a lone path imports the file for the user alone and the client starts with it', async () => {
  const home = await tempDir('zemlor-imported-');
  const file = path.join(home, 'Downloads/friend.zemlor');
  await fs.mkdir(path.dirname(file), { recursive: true });
  const contents = '{"url":"ws://127.0.0.1:9/ws","invitation":"not-redeemed-here"}';
  await fs.writeFile(file, contents, { mode: 0o644 });
  const app = await launch({ display: screen.display, home, page: null, args: [file] });
  try {
    assert.equal(await fs.readFile(importedFile(home), 'utf8'), contents);
    assert.equal(await mode(importedFile(home)), 0o600);
    assert.equal(await mode(path.dirname(importedFile(home))), 0o700);
    assert.deepEqual(await app.evaluate('App.Server()'), { host: '127.0.0.1', invitation: true, provider: '' });
    await waitFor('the server on the sign-in screen', async () =>
      (await app.evaluate(`document.getElementById('login-server').textContent`)) === 'Сервер: 127.0.0.1');
    assert.equal(await app.evaluate(`document.getElementById('login').textContent`), 'Войти по приглашению');
  } finally {
    app.kill();
  }
});

// The text on the sign-in screen, in the first client of `home`.
const signInScreen = (app) => app.evaluate(`({
  server: document.getElementById('login-server').textContent,
  button: document.getElementById('login').textContent,
  status: document.getElementById('login-status').textContent,
})`);

test('a later start hands its file to the running client and ends; the first takes it in and shows the new server', async () => {
  const home = await tempDir('zemlor-one-window-');
  const earlier = '{"url":5}';
  await fs.mkdir(path.dirname(importedFile(home)), { recursive: true });
  await fs.writeFile(importedFile(home), earlier);
  const first = await launch({ display: screen.display, home, page: null });
  try {
    await waitFor('the old error', async () => (await signInScreen(first)).status === 'Повреждён файл подключения');

    const file = path.join(home, 'Downloads/friend.zemlor');
    await fs.mkdir(path.dirname(file), { recursive: true });
    const invite = '{"url":"ws://127.0.0.1:9/ws","invitation":"not-redeemed-here"}';
    await fs.writeFile(file, invite);
    // Given its own working folder, the later start still names the file.
    const later = refusedRun(home, ['Downloads/friend.zemlor'], { display: screen.display, cwd: home });
    assert.deepEqual(await later.result(), { code: 0, stderr: '' });

    await waitFor('the new server', async () => (await signInScreen(first)).server === 'Сервер: 127.0.0.1');
    assert.deepEqual(await signInScreen(first), { server: 'Сервер: 127.0.0.1', button: 'Войти по приглашению', status: '' });
    assert.equal(await fs.readFile(importedFile(home), 'utf8'), invite);
    assert.equal(await fs.readFile(`${importedFile(home)}.old`, 'utf8'), earlier);

    // A file the running client refuses: it says why and keeps the one it has.
    const fifo = path.join(home, 'fifo.zemlor');
    await run('mkfifo', [fifo]);
    assert.deepEqual(await refusedRun(home, ['--import', fifo], { display: screen.display }).result(), { code: 0, stderr: '' });
    await waitFor('the refusal', async () =>
      (await first.evaluate(`document.getElementById('notice').textContent`)) === 'Файл подключения должен быть обычным файлом');
    assert.equal(await fs.readFile(importedFile(home), 'utf8'), invite);

    // Started with nothing, it only brings the running window forward.
    assert.deepEqual(await refusedRun(home, [], { display: screen.display }).result(), { code: 0, stderr: '' });
    assert.equal((await signInScreen(first)).server, 'Сервер: 127.0.0.1');
  } finally {
    first.kill();
  }
});

test('clients of other folders keep their own windows, and a crashed client does not hold the next start back', async () => {
  const homes = [await tempDir('zemlor-apart-'), await tempDir('zemlor-apart-')];
  // The same runtime folder, other config and data folders: two profiles.
  const env = (home) => ({ XDG_RUNTIME_DIR: homes[0], XDG_CONFIG_HOME: path.join(home, 'config'), XDG_DATA_HOME: path.join(home, 'data') });
  const first = await launch({ display: screen.display, home: homes[0], env: env(homes[0]) });
  let second;
  let third;
  try {
    second = await launch({ display: screen.display, home: homes[1], env: env(homes[1]) });
    assert.equal(await second.evaluate('document.readyState'), 'complete');
    // Killed, it leaves its door behind.
    const gone = once(first.child, 'exit');
    first.kill();
    await gone;
    third = await launch({ display: screen.display, home: homes[0], env: env(homes[0]) });
    assert.equal(await third.evaluate('document.readyState'), 'complete');
  } finally {
    first.kill();
    second?.kill();
    third?.kill();
  }
});

test('a friend with only a personal invite file comes online under the invited name, no browser opened', async (t) => {
  if (!serverBin || !existsSync(serverBin)) return t.skip('this build has no zemlor-server target');
  const dir = path.join(base, 'host');
  await fs.mkdir(dir, { recursive: true });
  const keyFile = path.join(dir, 'connection-key');
  await fs.writeFile(keyFile, 'friend-connection-key-0123456789abcdef\n', { mode: 0o600 });
  const options = ['--data', path.join(dir, 'chat.sqlite'), '--tls-self-signed', '--key-file', keyFile];
  const server = await startServer({}, options);
  const home = path.join(base, 'friend');
  await fs.mkdir(home, { recursive: true });
  const keyring = await startKeyring(home);
  let app;
  try {
    // The server picked its port; the invite names the one it listens on.
    const invited = await run(serverBin,
      ['invite', '--person', 'vasya@example.com', '--name', 'Вася', '--port', String(server.port), ...options],
      { timeout: 15000 });
    assert.ok(JSON.parse(invited.stdout).invitation);

    const file = path.join(home, 'vasya.zemlor');
    await fs.writeFile(file, invited.stdout);
    const opened = await installRecordingBrowser(home);
    app = await launchFriend({ display: screen.display, home, keyring, args: ['--import', file] });
    await waitFor('the sign-in screen', () => app.evaluate(`!!document.getElementById('login')?.offsetParent`));
    assert.equal(await app.evaluate(`document.getElementById('login').textContent`), 'Войти по приглашению');
    await app.evaluate(`document.getElementById('login').click(), true`);
    await waitFor('the client online', () => app.evaluate(`document.getElementById('network').classList.contains('online')`));
    assert.equal(await app.evaluate(`document.getElementById('self-name').textContent`), 'Вася');
    assert.equal(existsSync(opened), false, 'no browser was opened');
  } finally {
    app?.kill();
    keyring.stop();
    await server.stop();
  }
});
