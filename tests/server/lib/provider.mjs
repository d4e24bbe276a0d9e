// A real OpenID provider (oidc-provider) for the sign-in tests, over HTTPS
// with certificates from an authority made for the run. Knows nothing of the
// chat server beyond the redirect address it is given.
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import https from 'node:https';
import path from 'node:path';
import { promisify } from 'node:util';
import Provider from 'oidc-provider';

export const CLIENT_ID = 'zemlor-test';
// What the provider calls the person; the server trims it.
export const PROVIDER_NAME = 'Друг Провайдера';

// A certificate authority and a server certificate for 127.0.0.1 signed by it:
// { key, cert, caFile, spki }, where spki is the base64 SHA-256 of the
// server's public key, as Chromium's list of keys to trust takes it.
export async function makeCertificates(folder) {
  const run = promisify(execFile);
  const file = (name) => path.join(folder, name);
  await run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=Zemlor test CA', '-keyout', file('ca.key'), '-out', file('ca.pem')]);
  await run('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', '/CN=127.0.0.1', '-keyout', file('server.key'), '-out', file('server.csr')]);
  await fs.writeFile(file('server.ext'), 'subjectAltName=IP:127.0.0.1\n');
  await run('openssl', ['x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', file('server.ext'), '-out', file('server.pem')]);
  const cert = await fs.readFile(file('server.pem'));
  const spkiDer = new crypto.X509Certificate(cert).publicKey.export({ type: 'spki', format: 'der' });
  return {
    key: await fs.readFile(file('server.key')), cert, caFile: file('ca.pem'),
    spki: crypto.createHash('sha256').update(spkiDer).digest('base64'),
  };
}

// An HTTPS server on 127.0.0.1 whose request handler is set once its origin is known.
export function listenHttps(tls) {
  let handler = (request, response) => { response.statusCode = 503; response.end(); };
  const server = https.createServer({ key: tls.key, cert: tls.cert }, (request, response) => handler(request, response));
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    issuer: `https://127.0.0.1:${server.address().port}`,
    handle: (next) => { handler = next; },
    close: () => { server.closeAllConnections(); server.close(); },
  })));
}

// oidc-provider at `host`, for one client that comes back to `redirectUri`.
// The login name is the subject; the e-mail address is one the provider
// vouches for, and the name has blanks around it for the server to trim.
export function startProvider(host, { redirectUri, clientSecret }) {
  const provider = new Provider(host.issuer, {
    clients: [{
      client_id: CLIENT_ID,
      client_secret: clientSecret,
      redirect_uris: [redirectUri],
      token_endpoint_auth_method: 'client_secret_basic',
    }],
    pkce: { required: () => true },
    // ID tokens signed RS256 by a key made for this run.
    jwks: { keys: [{ ...crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' }),
      kid: 'rsa-1', use: 'sig', alg: 'RS256' }] },
    findAccount: (ctx, sub) => ({
      accountId: sub,
      claims: () => ({ sub, email: `${sub}@example.com`, email_verified: true, name: `  ${PROVIDER_NAME}  ` }),
    }),
    claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name', 'preferred_username'] },
    conformIdTokenClaims: false,  // the claims in the ID token itself, where the server reads them
    features: { devInteractions: { enabled: true } },
    cookies: { keys: [crypto.randomBytes(32).toString('base64url')] },
  });
  host.handle(provider.callback());
  return provider;
}

// What a person does on the provider's own pages: log in as `login`, then consent.
export async function signInAtProvider(page, login) {
  await page.fill('input[name=login]', login);
  await page.fill('input[name=password]', 'any');
  await page.click('button[type=submit]');
  await page.click('form:has(input[name=prompt][value=consent]) button[type=submit]');
}
