// Sign-in through an OpenID Connect provider, in Debian's Chromium: from the
// client's /register URL through the provider to the client's loopback
// callback, then the code exchange. A real provider (oidc-provider) signs a
// person in; a small hand-written provider misbehaves on purpose for the
// failures, which oidc-provider would never produce.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';
import {
  CLIENT_ID, PROVIDER_NAME, listenHttps as listenHttpsWith, makeCertificates, signInAtProvider, startProvider,
} from './lib/provider.mjs';
import { startCallback, withTimeout, WAIT_MS } from './lib/signin.mjs';

// With the characters that form encoding escapes or turns into others (a
// space, "+", "&", "=", "%", ":"), so each provider shows that the secret
// reaches it exactly as the server was given it. Printable ASCII only: OAuth
// allows no other characters in a client secret, and the real provider
// refuses a client whose secret has them.
const CLIENT_SECRET = `${crypto.randomBytes(24).toString('base64url')} a+b&c=d%25e:f`;
const chromiumPath = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
const skip = existsSync(chromiumPath) ? false : `chromium is not installed at ${chromiumPath}`;

let base;
let tls;  // { key, cert, caFile } for 127.0.0.1, from a CA made for this run
let browser;
const running = [];

const listenHttps = () => listenHttpsWith(tls);

// The chat server signing in through the issuer, trusting this run's
// authority unless told not to; resolves with its origin and its log.
async function startServer(issuer, { more = [], trust = true } = {}) {
  const child = spawn(process.env.ZEMLOR_SERVER_BIN, ['--address', '127.0.0.1', '--port', '0', '--data', ':memory:',
    '--oidc-issuer', issuer, '--oidc-client-id', CLIENT_ID, '--oidc-client-secret-file', path.join(base, 'client-secret'),
    ...(trust ? ['--oidc-ca-file', tls.caFile] : []), ...more], { stdio: ['ignore', 'pipe', 'pipe'] });
  running.push(child);
  let output = '';
  const origin = new Promise((resolve, reject) => {
    const read = (chunk) => {
      output += chunk;
      const found = /website (http:\/\/[^,\s]+)/.exec(output);
      if (found) resolve(found[1]);
    };
    child.stdout.on('data', read);
    child.stderr.on('data', read);
    child.on('exit', (code) => reject(new Error(`server exited with ${code}: ${output}`)));
  });
  return { origin: await withTimeout(origin, 'server start'), log: () => output };
}

// The desktop client's side: its loopback callback and its proof key.
async function startClient() {
  const callback = await startCallback();
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const state = crypto.randomBytes(32).toString('base64url');
  return {
    ...callback, verifier, state,
    registerUrl: (origin) => `${origin}/register#challenge=${challenge}&port=${callback.port}&state=${state}`,
  };
}

async function exchange(origin, client, code) {
  const answer = await fetch(`${origin}/api/desktop/exchange`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: origin },
    body: JSON.stringify({ code, port: client.port, verifier: client.verifier }),
  });
  assert.equal(answer.status, 200);
  return (await answer.json()).token;
}

// The account behind a token, as the chat server's first "state" tells it.
async function accountOf(origin, token) {
  const ws = new WebSocket(`${origin.replace('http', 'ws')}/ws/account`, { headers: { 'X-Zemlor-Session': token } });
  try {
    return await withTimeout(new Promise((resolve, reject) => {
      ws.on('message', (data) => {
        const event = JSON.parse(data);
        if (event.type === 'state') resolve({ self: event.self, name: event.name, email: event.email });
      });
      ws.on('error', reject);
    }), 'state event');
  } finally {
    ws.terminate();
  }
}

// The browser's own trust is not under test (the chat server's is, through
// --oidc-ca-file), so it takes the providers' certificates as they are; it
// reaches nothing beyond loopback, such as the provider page's web fonts.
async function newPage(t) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  t.after(() => context.close());
  await context.route((url) => url.hostname !== '127.0.0.1', (route) => route.abort());
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  return page;
}

before(async () => {
  if (skip) return;
  base = await fs.mkdtemp(path.join(os.tmpdir(), 'zemlor-oidc-'));
  tls = await makeCertificates(base);
  await fs.writeFile(path.join(base, 'client-secret'), `${CLIENT_SECRET}\n`, { mode: 0o600 });
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-sync'],
  });
});

after(async () => {
  await browser?.close();
  for (const child of running) if (child.exitCode === null) child.kill('SIGKILL');
  if (base) await fs.rm(base, { recursive: true, force: true });
});

test('a person signs in through a real OpenID provider and the client exchanges the code', { skip }, async (t) => {
  const host = await listenHttps();
  t.after(host.close);
  const server = await startServer(host.issuer);
  startProvider(host, { redirectUri: `${server.origin}/oidc/callback`, clientSecret: CLIENT_SECRET });
  const client = await startClient();
  t.after(client.close);
  const page = await newPage(t);

  await page.goto(client.registerUrl(server.origin), { waitUntil: 'commit' });
  await signInAtProvider(page, 'friend');

  const hit = await withTimeout(client.hit, () => `callback (server log: ${server.log()})`);
  assert.equal(hit.path, '/callback');
  assert.equal(hit.state, client.state);
  assert.match(hit.code, /^[A-Za-z0-9_-]{43}$/);
  const token = await exchange(server.origin, client, hit.code);
  assert.deepEqual(await accountOf(server.origin, token), { self: 'u1', name: PROVIDER_NAME, email: 'friend@example.com' });

  // With a provider configured the password-less stand-in is gone.
  const standIn = await fetch(`${server.origin}/api/dev/signin`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: server.origin },
    body: JSON.stringify({ email: 'anyone@example.com', challenge: client.state, port: client.port }),
  });
  assert.equal(standIn.status, 404);
  // Opened by hand, the page says where to start.
  await page.goto(`${server.origin}/register`);
  assert.equal(await page.textContent('#error'), 'Откройте эту страницу из приложения Zemlor.');
});

// ---- a provider that misbehaves on purpose ---------------------------------

const ecKey = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
const nextEcKey = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });  // published once the provider rotates
const otherEcKey = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });

function jwt(header, claims, sign) {
  const part = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
  const signed = `${part(header)}.${part(claims)}`;
  return `${signed}.${sign(Buffer.from(signed)).toString('base64url')}`;
}

const es256 = (key) => (data) => crypto.sign('sha256', data, { key, dsaEncoding: 'ieee-p1363' });

// Each case turns the right ID token into a wrong one; `page` is what the person
// reads, `reason` what the server logs for its operator: the check that caught it.
const failures = [
  { name: 'a wrong nonce', claims: { nonce: 'not-the-nonce-of-this-sign-in' }, page: /недействительное/, reason: /nonce/ },
  { name: 'a wrong audience', claims: { aud: 'someone-else' }, page: /недействительное/, reason: /another client/ },
  { name: 'several audiences without this client as the holder', claims: { aud: [CLIENT_ID, 'someone-else'] }, page: /недействительное/,
    reason: /another client/ },
  { name: 'an expired token', claims: { exp: Math.floor(Date.now() / 1000) - 3600 }, page: /просрочено/, reason: /expired/ },
  { name: 'a bad signature', sign: es256(otherEcKey.privateKey), page: /недействительное/, reason: /does not verify/ },
  { name: 'no signature (alg none)', header: { alg: 'none' }, sign: () => Buffer.alloc(0), page: /недействительное/,
    reason: /algorithm this server refuses/ },
  { name: 'an HMAC signature with the client secret', header: { alg: 'HS256' },
    sign: (data) => crypto.createHmac('sha256', CLIENT_SECRET).update(data).digest(), page: /недействительное/,
    reason: /algorithm this server refuses/ },
  { name: 'email_verified false', claims: { email_verified: false }, page: /не подтвердил ваш адрес почты/,
    reason: /no verified e-mail/ },
  { name: 'the provider refusing', refuse: true, page: /Провайдер входа не подтвердил вход/, reason: /access_denied/ },
  { name: 'an answer for another sign-in (state)', state: 'not-the-state-of-this-sign-in', page: /устарела или уже использована/,
    reason: /no waiting sign-in/ },
];

// Discovery, an authorization endpoint that signs everyone in at once, a
// token endpoint that checks the client and its proof key, and the key set.
function misbehavingProvider(host, redirectUri) {
  const codes = new Map();
  let current = {};
  host.handle(async (request, response) => {
    const url = new URL(request.url, host.issuer);
    const json = (status, body) => {
      response.writeHead(status, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify(body));
    };
    if (url.pathname === '/.well-known/openid-configuration') {
      return json(200, { issuer: current.discoveryIssuer ?? host.issuer, authorization_endpoint: `${host.issuer}/authorize`,
        token_endpoint: `${host.issuer}/token`, jwks_uri: `${host.issuer}/jwks`,
        token_endpoint_auth_methods_supported: ['client_secret_basic'] });
    }
    if (url.pathname === '/jwks') {
      const jwk = (key, kid) => ({ ...key.publicKey.export({ format: 'jwk' }), kid, use: 'sig', alg: 'ES256' });
      return json(200, { keys: current.rotated ? [jwk(ecKey, 'k1'), jwk(nextEcKey, 'k2')] : [jwk(ecKey, 'k1')] });
    }
    if (url.pathname === '/authorize') {
      const back = new URL(url.searchParams.get('redirect_uri'));
      assert.equal(back.href, redirectUri);
      assert.equal(url.searchParams.get('code_challenge_method'), 'S256');
      back.searchParams.set('state', current.state ?? url.searchParams.get('state'));
      if (current.refuse) {
        back.searchParams.set('error', 'access_denied');
      } else {
        const code = crypto.randomBytes(16).toString('hex');
        codes.set(code, { nonce: url.searchParams.get('nonce'), challenge: url.searchParams.get('code_challenge') });
        back.searchParams.set('code', code);
      }
      response.writeHead(302, { Location: back.href });
      return response.end();
    }
    if (url.pathname === '/token' && request.method === 'POST') {
      await current.beforeTokens?.();
      let body = '';
      for await (const chunk of request) body += chunk;
      const form = new URLSearchParams(body);
      const granted = codes.get(form.get('code'));
      codes.delete(form.get('code'));
      // HTTP Basic as OAuth 2.0 has it: the identifier and the secret each form-encoded.
      const formDecoded = (text) => new URLSearchParams(`v=${text}`).get('v');
      const credentials = Buffer.from((request.headers.authorization ?? '').replace(/^Basic /, ''), 'base64').toString();
      const [id, secret] = credentials.split(':').map(formDecoded);
      const proof = crypto.createHash('sha256').update(form.get('code_verifier') ?? '').digest('base64url');
      if (!granted || id !== CLIENT_ID || secret !== CLIENT_SECRET || proof !== granted.challenge ||
          form.get('redirect_uri') !== redirectUri) return json(400, { error: 'invalid_grant' });
      const now = Math.floor(Date.now() / 1000);
      const claims = { iss: host.issuer, sub: current.subject, aud: CLIENT_ID, iat: now, exp: now + 300,
        nonce: granted.nonce, email: `${current.subject}@example.com`, email_verified: true,
        preferred_username: 'провайдер', ...current.claims };
      const header = { alg: 'ES256', kid: current.rotated ? 'k2' : 'k1', typ: 'JWT', ...current.header };
      const sign = current.sign ?? es256((current.rotated ? nextEcKey : ecKey).privateKey);
      return json(200, { access_token: 'unused', token_type: 'Bearer', id_token: jwt(header, claims, sign) });
    }
    response.writeHead(404);
    response.end();
  });
  return { behave: (next) => { current = next; } };
}

test('a wrong ID token or a refusal ends on a clear page and creates no account', { skip }, async (t) => {
  const host = await listenHttps();
  t.after(host.close);
  const server = await startServer(host.issuer);
  const provider = misbehavingProvider(host, `${server.origin}/oidc/callback`);

  for (const [index, failure] of failures.entries()) {
    await t.test(failure.name, async (t) => {
      provider.behave({ ...failure, subject: `person-${index}` });
      const client = await startClient();
      t.after(client.close);
      const page = await newPage(t);
      const logged = server.log().length;
      let called = false;
      client.hit.then(() => { called = true; });

      await page.goto(client.registerUrl(server.origin));
      await page.waitForURL(/\/oidc\/callback/);
      assert.equal(await page.textContent('h1'), 'Не удалось войти');
      assert.match(await page.textContent('#error'), failure.page);
      assert.match(server.log().slice(logged), failure.reason);
      assert.equal(called, false, 'the browser reached the client\'s callback');
    });
  }

  // The same provider behaving well signs a person in, into the first account
  // there is. It has rotated to a key the server has not fetched yet, and holds
  // its token answer until the chat server has shown that it still serves
  // others while it waits.
  let asked;
  let release;
  const tokensAsked = new Promise((resolve) => { asked = resolve; });
  const held = new Promise((resolve) => { release = resolve; });
  provider.behave({ subject: 'welcome', rotated: true, beforeTokens: () => { asked(); return held; } });
  const client = await startClient();
  t.after(client.close);
  const page = await newPage(t);
  const signingIn = page.goto(client.registerUrl(server.origin));
  await withTimeout(tokensAsked, 'the token request');
  // Well within the server's 10 s limit for a provider call, so only a free event loop answers in time.
  const meanwhile = await withTimeout(fetch(`${server.origin}/register`, { signal: AbortSignal.timeout(5000) }), 'another request');
  assert.equal(meanwhile.status, 200);
  release();
  await signingIn;
  const hit = await withTimeout(client.hit, () => `callback (server log: ${server.log()})`);
  const token = await exchange(server.origin, client, hit.code);
  assert.deepEqual(await accountOf(server.origin, token), { self: 'u1', name: 'провайдер', email: 'welcome@example.com' });
});

// One sign-in through the misbehaving provider: the account the client ends
// up in, or the failure page's text.
async function signInOnce(t, server, provider, behaviour) {
  provider.behave(behaviour);
  const client = await startClient();
  t.after(client.close);
  const page = await newPage(t);
  await page.goto(client.registerUrl(server.origin));
  // A failure page is the server's own; success ends at the client's callback.
  if (new URL(page.url()).origin === server.origin) return { failure: await page.textContent('#error') };
  const hit = await withTimeout(client.hit, () => `callback (server log: ${server.log()})`);
  return accountOf(server.origin, await exchange(server.origin, client, hit.code));
}

test('an account is keyed by issuer and subject; a verified address claims only an account no one holds', { skip }, async (t) => {
  const host = await listenHttps();
  t.after(host.close);
  const early = crypto.randomBytes(32).toString('base64url');
  const server = await startServer(host.issuer, { more: ['--dev-token', `early@example.com=${early}`] });
  const provider = misbehavingProvider(host, `${server.origin}/oidc/callback`);
  const before = await accountOf(server.origin, early);  // made before the provider was configured

  const steps = [
    { name: 'the address of an account no one holds yet: that account, its name kept',
      subject: 'first', claims: { email: 'Early@Example.com', name: 'Другое имя' }, account: before },
    { name: 'another subject with that address: refused',
      subject: 'second', claims: { email: 'early@example.com' }, failure: /уже принадлежит другому аккаунту/ },
    { name: 'the known subject, its address now unverified: still its account',
      subject: 'first', claims: { email: 'moved@example.com', email_verified: false }, account: before },
  ];
  for (const step of steps) {
    await t.test(step.name, async (t) => {
      const outcome = await signInOnce(t, server, provider, step);
      if (step.failure) assert.match(outcome.failure ?? '', step.failure);
      else assert.deepEqual(outcome, step.account);
    });
  }
});

test('a provider the server cannot trust is not used, and is asked again on the next sign-in', { skip }, async (t) => {
  const cases = [
    { name: 'a certificate from an authority the server does not trust', trust: false, reason: /discovery: SSL certificate problem/ },
    { name: 'a discovery document for another issuer', trust: true, discoveryIssuer: 'https://127.0.0.1:1',
      reason: /discovery names the issuer https:\/\/127\.0\.0\.1:1/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const host = await listenHttps();
      t.after(host.close);
      const server = await startServer(host.issuer, { trust: c.trust });
      const provider = misbehavingProvider(host, `${server.origin}/oidc/callback`);
      const outcome = await signInOnce(t, server, provider, { subject: 'someone', discoveryIssuer: c.discoveryIssuer });
      assert.match(outcome.failure ?? '', /Нет связи с провайдером входа/);
      assert.match(server.log(), c.reason);
      if (c.trust) assert.equal((await signInOnce(t, server, provider, { subject: 'someone' })).self, 'u1');
    });
  }
});

// ---- one address, or a few, against everyone else -------------------------------

// A GET from another loopback address than the browser's, as a second machine
// would send it; `sent` settles once the request is written, `answer` with
// its status and Location.
function getFrom(localAddress, url) {
  let sent;
  const written = new Promise((resolve) => { sent = resolve; });
  const answer = new Promise((resolve, reject) => {
    const request = http.get(url, { localAddress, agent: false }, (response) => {
      response.resume();
      resolve({ status: response.statusCode, location: response.headers.location });
    });
    request.on('finish', sent);
    request.on('error', (error) => { sent(); reject(error); });
  });
  answer.catch(() => {});  // answers still on their way when the server stops are of no interest
  return { sent: written, answer };
}

// Sign-ins started from another address (127.0.0.2 unless told) with the
// parts a desktop client would make; the states they got.
async function startFromOtherAddress(origin, count, address = '127.0.0.2') {
  const states = [];
  for (let i = 0; i < count; i += 50) {
    const batch = Array.from({ length: Math.min(50, count - i) }, () => {
      const part = () => crypto.randomBytes(32).toString('base64url');
      return getFrom(address, `${origin}/oidc/start?challenge=${part()}&port=40000&state=${part()}`).answer;
    });
    for (const started of await Promise.all(batch))
      if (started.status === 302) states.push(new URL(started.location).searchParams.get('state'));
  }
  return states;
}

// As many sign-ins as the address may start: batches until one is refused.
async function startAllFrom(origin, address) {
  const states = [];
  for (;;) {
    const batch = await startFromOtherAddress(origin, 50, address);
    states.push(...batch);
    if (batch.length < 50) return states;
  }
}

test('one address, or a few, cannot take the waiting sign-ins or the provider calls from everyone else', { skip }, async (t) => {
  await t.test('a thousand sign-ins started from one address', async (t) => {
    const host = await listenHttps();
    t.after(host.close);
    const server = await startServer(host.issuer);
    const provider = misbehavingProvider(host, `${server.origin}/oidc/callback`);
    provider.behave({ subject: 'genuine' });
    const states = await startFromOtherAddress(server.origin, 1000);
    assert.ok(states.length > 0 && states.length < 1000, `${states.length} sign-ins waiting from one address`);
    const outcome = await signInOnce(t, server, provider, { subject: 'genuine' });
    assert.equal(outcome.email, 'genuine@example.com', outcome.failure);
  });

  await t.test('ten addresses each starting as many sign-ins as it may', async (t) => {
    const host = await listenHttps();
    t.after(host.close);
    const server = await startServer(host.issuer);
    const provider = misbehavingProvider(host, `${server.origin}/oidc/callback`);
    for (let i = 2; i <= 11; i++) {
      const states = await startAllFrom(server.origin, `127.0.0.${i}`);
      assert.ok(states.length > 0, `no sign-in started from 127.0.0.${i}`);
    }
    const outcome = await signInOnce(t, server, provider, { subject: 'genuine' });
    assert.equal(outcome.email, 'genuine@example.com', outcome.failure);
  });

  await t.test('a hundred callbacks with made-up codes while the provider answers in 3 s', async (t) => {
    const host = await listenHttps();
    t.after(host.close);
    const server = await startServer(host.issuer);
    const provider = misbehavingProvider(host, `${server.origin}/oidc/callback`);
    const slowly = () => new Promise((resolve) => { setTimeout(resolve, 3000); });
    provider.behave({ subject: 'genuine', beforeTokens: slowly });
    const states = await startFromOtherAddress(server.origin, 100);
    const bogus = states.map((state) => getFrom('127.0.0.2',
      `${server.origin}/oidc/callback?state=${state}&code=${crypto.randomBytes(16).toString('hex')}`));
    await Promise.all(bogus.map((request) => request.sent));
    const outcome = await signInOnce(t, server, provider, { subject: 'genuine', beforeTokens: slowly });
    assert.equal(outcome.email, 'genuine@example.com', outcome.failure);
  });
});
