// Importing a connection file: `zemlor --import FILE` and `zemlor FILE` (what
// opening an invite file runs). A good file is kept in the user's config
// folder for the user alone and the client starts with it; a bad one is
// refused on standard error and in a message box, and nothing starts. Last,
// a friend with only a personal invite file signs in without a browser and
// comes online under the invited name, against the real server.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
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
// box it shows has been closed the way a window manager closes it.
function refusedRun(home, args, { display }) {
  const env = desktopEnvironment({ display: display ?? '', home });
  if (!display) delete env.DISPLAY;
  const child = spawn(zemlorBin, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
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
  ];
  for (const c of cases) {
    const home = await tempDir('zemlor-refused-');
    const file = path.join(home, 'friend.zemlor');
    if (c.contents !== null) await fs.writeFile(file, c.contents);
    const client = refusedRun(home, c.args(file), { display: c.box ? screen.display : null });
    if (c.box) await client.closeBox();
    const { code, stderr } = await client.result();
    assert.equal(code, 1, c.what);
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
