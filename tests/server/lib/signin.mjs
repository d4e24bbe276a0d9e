// What the sign-in tests share: a time limit on each wait, and the desktop
// client's side of a sign-in (its loopback callback).
import http from 'node:http';

export const WAIT_MS = 10000;

// `what` names the wait, or is a function that describes it when the time is up.
export function withTimeout(promise, what) {
  let timer;
  const describe = () => (typeof what === 'function' ? what() : what);
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${describe()} timed out`)), WAIT_MS); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// The client's loopback callback: `hit` settles with the first request's
// path, code and state.
export function startCallback() {
  let record;
  const hit = new Promise((resolve) => { record = resolve; });
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    response.end('ok');
    record({ path: url.pathname, code: url.searchParams.get('code'), state: url.searchParams.get('state') });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    hit,
    close: () => { server.closeAllConnections(); server.close(); },
  })));
}
