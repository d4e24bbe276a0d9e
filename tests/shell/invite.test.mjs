// A hosted server and one friend: the server runs with its self-signed
// certificate, `zemlor-server invite` prints the connection file, and the
// real client, given only that file (no address in its environment), sends
// the browser to the server's own website; given a personal file, it
// redeems the invitation at that website over https against the pinned
// certificate, with no browser, and comes online over wss. Revoked by the
// owner, it is told so on its sign-in screen.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import https from 'node:https';
import path from 'node:path';
import { promisify } from 'node:util';
import { startKeyring } from './lib/keyring.mjs';
import { serverBin, startServer } from './lib/server.mjs';
import { installRecordingBrowser, launchFriend, startDisplay, tempDir, waitFor } from './lib/window.mjs';

const run = promisify(execFile);
const skip = !serverBin || !existsSync(serverBin) ? 'this build has no zemlor-server target' : false;

let base;
let server;
let serverOptions;
let screen;
let keyring;
let app;

// A POST the way the sign-in page's browser would send it, trusting only `ca`.
function post(url, body, { ca, origin }) {
  return new Promise((resolve, reject) => {
    const request = https.request(url, {
      method: 'POST', ca, timeout: 10000,
      headers: { 'Content-Type': 'application/json', Origin: origin },
    }, (response) => {
      let text = '';
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body: text }));
    });
    request.on('timeout', () => request.destroy(new Error('no answer')));
    request.on('error', reject);
    request.end(JSON.stringify(body));
  });
}

before(async () => {
  if (skip) return;
  base = await tempDir('zemlor-invite-');
  const keyFile = path.join(base, 'connection-key');
  await fs.writeFile(keyFile, 'invite-connection-key-0123456789abcdef\n', { mode: 0o600 });
  serverOptions = ['--data', path.join(base, 'chat.sqlite'), '--tls-self-signed', '--key-file', keyFile];
  server = await startServer({}, serverOptions);
  screen = await startDisplay();
  keyring = await startKeyring(base);
});

after(async () => {
  app?.kill();
  await server?.stop();
  keyring?.stop();
  screen?.stop();
  if (base) await fs.rm(base, { recursive: true, force: true }).catch(() => {});
});

test('with only the invite file the client is sent to the right website, signs in over https by invitation and connects over wss', { skip }, async () => {
  assert.match(server.origin, /^https:\/\/127\.0\.0\.1:\d+$/);
  const { stdout } = await run(serverBin, ['invite', '--url', server.chatUrl, '--port', String(server.port), ...serverOptions], { timeout: 15000 });
  const invite = JSON.parse(stdout);
  assert.deepEqual(Object.keys(invite), ['url', 'token', 'certificate', 'website']);
  assert.equal(invite.url, server.chatUrl);
  assert.equal(invite.website, server.origin);
  assert.equal(invite.token, 'invite-connection-key-0123456789abcdef');
  assert.match(invite.certificate, /^-----BEGIN CERTIFICATE-----/);

  // Where the client finds the file by itself: .secrets under its working folder.
  const home = path.join(base, 'friend');
  await fs.mkdir(path.join(home, '.secrets'), { recursive: true });
  await fs.writeFile(path.join(home, '.secrets/zemlor-client.json'), stdout);
  const opened = await installRecordingBrowser(home);
  app = await launchFriend({ display: screen.display, home, keyring });

  await waitFor('the sign-in screen', () => app.evaluate(`!!document.getElementById('login')?.offsetParent`));
  await app.evaluate(`document.getElementById('login').click(), true`);
  const url = new URL(await waitFor('the browser to be opened', async () => (await fs.readFile(opened, 'utf8')).trim()));
  assert.equal(url.origin, server.origin);
  assert.equal(url.pathname, '/register');

  // The stand-in form is for a loopback server without TLS: a hosted one
  // signs people in by invitation (or through a provider), never as anyone.
  const params = new URLSearchParams(url.hash.slice(1));
  const standIn = await post(`${server.origin}/api/dev/signin`,
    { email: 'friend@example.com', name: '', challenge: params.get('challenge'), port: Number(params.get('port')) },
    { ca: invite.certificate, origin: server.origin });
  assert.equal(standIn.status, 404, standIn.body);

  // A personal file for the same server: "Войти по приглашению" redeems its invitation at
  // the pinned website, with no browser. Cancelling the sign-in shows the
  // sign-in screen anew, which reads the file again.
  const personal = await run(serverBin, ['invite', '--url', server.chatUrl, '--port', String(server.port), '--person', 'friend@example.com', ...serverOptions],
    { timeout: 15000 });
  await fs.writeFile(path.join(home, '.secrets/zemlor-client.json'), personal.stdout);
  await fs.rm(opened, { force: true });
  await app.evaluate(`document.getElementById('cancel-login').click(), true`);
  await waitFor('the invitation button', async () =>
    (await app.evaluate(`document.getElementById('login').textContent`)) === 'Войти по приглашению');
  await app.evaluate(`document.getElementById('login').click(), true`);

  // The client redeemed the invitation at the website it pinned, then dialled wss.
  await waitFor('the client online', () => app.evaluate(`document.getElementById('network').classList.contains('online')`));
  await assert.rejects(fs.stat(opened), 'no browser for an invitation');
});

test('revoked by the owner, the client is told on its sign-in screen that its access was withdrawn', { skip }, async () => {
  assert.ok(app, 'the client of the test before is online');
  await run(serverBin, ['revoke', 'friend@example.com', ...serverOptions], { timeout: 15000 });

  // The server closes the connection; the client's next attempt is refused
  // with the old token, and says why.
  const withdrawn = 'Доступ к этому серверу отозван. Попросите у хозяина сервера новое приглашение.';
  await waitFor('the withdrawn text on the sign-in screen', async () =>
    (await app.evaluate(`document.body.classList.contains('signed-out') && document.getElementById('login-status').textContent`)) === withdrawn);
});
