// A stand-in for the product website on loopback: the sign-in page the
// browser is sent to, the one-time codes it hands out, and the desktop API's
// "exchange" that trades a code and its verifier for a token.
import crypto from 'node:crypto';
import http from 'node:http';

const base64url = (bytes) => Buffer.from(bytes).toString('base64url');
const s256 = (verifier) => base64url(crypto.createHash('sha256').update(verifier, 'ascii').digest());

async function readBody(req) {
  let body = '';
  for await (const chunk of req) body += chunk;
  return body;
}

export async function startWebsite() {
  const challenges = new Map(); // one-time code -> challenge it was issued for
  const server = http.createServer(async (req, res) => {
    const { pathname } = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'GET' && pathname === '/register') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end('<!doctype html><title>Вход</title>');
      return;
    }
    if (req.method === 'POST' && pathname === '/api/desktop/exchange') {
      let request;
      try {
        request = JSON.parse(await readBody(req));
      } catch {
        res.writeHead(400).end();
        return;
      }
      const challenge = challenges.get(request.code);
      challenges.delete(request.code);
      if (!challenge || s256(String(request.verifier)) !== challenge) {
        res.writeHead(401).end();
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ token: base64url(crypto.randomBytes(32)) }));
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;

  return {
    origin,
    // What the sign-in page does once the user has signed in: read the
    // fragment, fetch the page, hand out a code and send the browser to the
    // client's callback. Resolves with the callback's answer.
    async signInBrowser(url) {
      const page = new URL(url);
      if (`${page.origin}${page.pathname}` !== `${origin}/register`) throw new Error(`the browser was sent elsewhere: ${url}`);
      await fetch(`${origin}/register`);
      const query = new URLSearchParams(page.hash.slice(1));
      const code = base64url(crypto.randomBytes(32));
      challenges.set(code, query.get('challenge'));
      const callback = `http://127.0.0.1:${query.get('port')}/callback?code=${code}&state=${query.get('state')}`;
      const answer = await fetch(callback, { signal: AbortSignal.timeout(10000) });
      if (!answer.ok) throw new Error(`the client's callback answered ${answer.status}`);
    },
    stop() {
      server.close();
      server.closeAllConnections?.();
    },
  };
}
