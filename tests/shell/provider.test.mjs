// A hosted server that signs people in through an OpenID provider, and two
// friends with the installed client. One has the server's shared invite file
// (no invitation in it): "Войти через …" sends the browser to the server's website,
// the person logs in at a real provider (oidc-provider) in Debian's Chromium,
// and the client comes online under the name the provider gave, never an
// automatic guest name. The other has a personal invitation; the two chat.
// The server runs as the hosting recipe sets it up, with its self-signed
// certificate; the person's browser here trusts it and the provider's by
// their keys, so a warning page would fail the navigation.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import {
  CLIENT_ID, PROVIDER_NAME, listenHttps, makeCertificates, signInAtProvider, startProvider,
} from '../server/lib/provider.mjs';
import { startKeyring } from './lib/keyring.mjs';
import { acceptFriend, askFriend, createChannel, lastMessage, online, openChannel, page, say } from './lib/people.mjs';
import { serverBin, startServer } from './lib/server.mjs';
import { installRecordingBrowser, launchFriend, startDisplay, tempDir, waitFor } from './lib/window.mjs';

const run = promisify(execFile);
const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
const skip = (!serverBin || !existsSync(serverBin) ? 'this build has no zemlor-server target' : false)
  || (!existsSync(chromiumPath) ? `chromium is not installed at ${chromiumPath}` : false);

const invited = { email: 'vera@example.org', name: 'Вера' };
const clientSecret = crypto.randomBytes(24).toString('base64url');

let base;
let tls;
let providerHost;
let server;
let serverOptions;
let screen;
let browser;
const keyrings = [];
const apps = {};

// A friend's home with the given connection file where the client looks
// for it, a browser that only records, and a keyring of its own.
async function friendHome(name, connectionFile) {
  const home = path.join(base, name);
  await fs.mkdir(path.join(home, '.secrets'), { recursive: true });
  await fs.writeFile(path.join(home, '.secrets/zemlor-client.json'), connectionFile);
  const opened = await installRecordingBrowser(home);
  const keyring = await startKeyring(home, { socket: path.join(home, 'bus') });
  keyrings.push(keyring);
  return { home, opened, keyring };
}

// The base64 SHA-256 of a certificate's public key, as Chromium's list of keys to trust takes it.
const keyDigest = (pem) => crypto.createHash('sha256')
  .update(new crypto.X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' })).digest('base64');

const invite = async (...more) => (await run(serverBin,
  ['invite', '--url', server.chatUrl, '--port', String(server.port), ...more, ...serverOptions], { timeout: 15000 })).stdout;

before(async () => {
  if (skip) return;
  base = await tempDir('zemlor-provider-');
  tls = await makeCertificates(base);
  providerHost = await listenHttps(tls);
  const secretFile = path.join(base, 'client-secret');
  await fs.writeFile(secretFile, `${clientSecret}\n`, { mode: 0o600 });
  const keyFile = path.join(base, 'connection-key');
  await fs.writeFile(keyFile, 'provider-connection-key-0123456789abcdef\n', { mode: 0o600 });
  serverOptions = ['--data', path.join(base, 'chat.sqlite'), '--tls-self-signed', '--key-file', keyFile, '--oidc-issuer', providerHost.issuer, '--oidc-client-id', CLIENT_ID,
    '--oidc-client-secret-file', secretFile, '--oidc-ca-file', tls.caFile, '--oidc-name', 'ID Example'];
  server = await startServer({}, serverOptions);
  startProvider(providerHost, { redirectUri: `${server.origin}/oidc/callback`, clientSecret });
  screen = await startDisplay();
  const trusted = [tls.spki, keyDigest(JSON.parse(await invite()).certificate)];
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-sync', `--ignore-certificate-errors-spki-list=${trusted.join(',')}`],
  });
});

after(async () => {
  for (const app of Object.values(apps)) app.kill();
  await browser?.close();
  await server?.stop();
  providerHost?.close();
  for (const keyring of keyrings) keyring.stop();
  screen?.stop();
  if (base) await fs.rm(base, { recursive: true, force: true }).catch(() => {});
});

test('a friend signs in through the provider in the browser and appears under the provider\'s name', { skip }, async () => {
  const friend = await friendHome('friend', await invite());
  apps.friend = await launchFriend({ display: screen.display, home: friend.home, keyring: friend.keyring });
  const app = apps.friend;
  await waitFor('the sign-in screen', () => page(app, `!!ui.el('#login').offsetParent`));
  assert.equal(await page(app, `ui.text('#login')`), 'Войти через ID Example', 'the button names the server\'s provider');
  await page(app, `ui.click('#login')`);
  const url = await waitFor('the browser to be opened', async () =>
    existsSync(friend.opened) && (await fs.readFile(friend.opened, 'utf8')).trim());
  assert.equal(new URL(url).origin, server.origin);

  // The person's browser: it trusts the server's and the provider's
  // certificate, so a warning page would fail the navigation here.
  const context = await browser.newContext();
  try {
    await context.route((address) => address.hostname !== '127.0.0.1', (route) => route.abort());
    const tab = await context.newPage();
    tab.setDefaultTimeout(20000);
    await tab.goto(url, { waitUntil: 'commit' });
    await signInAtProvider(tab, 'friend');
    await waitFor('the client online', () => online(app));
    // The tab ends on the client's own hand-back page, in the app's colours
    // under a policy that lets nothing apply but the page's own style.
    await tab.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/callback\?/);
    assert.equal(await tab.title(), 'Zemlor');
    assert.equal(await tab.locator('h1').innerText(), 'Вход выполнен');
    assert.equal(await tab.locator('p').innerText(), 'Вернитесь в Zemlor, чтобы продолжить. Эту вкладку можно закрыть.');
    assert.equal(await tab.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(23, 24, 25)');
  } finally {
    await context.close();
  }
  assert.equal(await page(app, `ui.text('#self-name')`), PROVIDER_NAME);
});

test('the friend from the provider and an invited friend chat', { skip }, async () => {
  const friend = await friendHome('invited', await invite('--person', invited.email, '--name', invited.name));
  apps.invited = await launchFriend({ display: screen.display, home: friend.home, keyring: friend.keyring });
  const other = apps.invited;
  await waitFor('the invitation button', () => page(other, `ui.text('#login') === 'Войти по приглашению'`));
  await page(other, `ui.click('#login')`);
  await waitFor('the invited friend online', () => online(other));
  assert.equal(await page(other, `ui.text('#self-name')`), invited.name);

  await askFriend(other, 'friend@example.com');
  await acceptFriend(apps.friend, invited.email);
  assert.equal(await createChannel(other, 'Книжный клуб', 'friend@example.com'), true);
  for (const app of Object.values(apps)) await openChannel(app, 'Книжный клуб');
  await say(apps.friend, 'Привет от провайдера');
  const seen = await waitFor('the message at the invited friend', async () => {
    const last = await lastMessage(other);
    return last?.text === 'Привет от провайдера' && last;
  });
  assert.equal(seen.name, PROVIDER_NAME);
});
