// Server traffic into the real client's page: bursts that mix small and
// 2 MiB events, a flood that outruns a slow page, and the ways a reader that
// waits for the page ends.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import ws from 'ws';
import { startKeyring } from './lib/keyring.mjs';
import { launch, seedTokenBin, sleep, startDisplay, tempDir, waitFor, withinTime } from './lib/window.mjs';

const run = promisify(execFile);
const origin = 'http://127.0.0.1:9';
const first = '5b0c7c52-8a7e-4f0e-9d7e-1f2a3b4c5d6e';
const second = '9d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6';
const MiB = 1024 * 1024;

let screen;
let keyring;
let server;
let home;
let config;
// The current test's server side: called with each new connection.
let onConnection = () => {};

before(async () => {
  home = await tempDir();
  screen = await startDisplay();
  keyring = await startKeyring(home);
  server = new ws.Server({ host: '127.0.0.1', port: 0, path: '/ws/account', maxPayload: 4 * MiB });
  server.on('connection', (socket) => onConnection(socket));
  await new Promise((resolve) => server.once('listening', resolve));
  config = path.join(home, 'zemlor-client.json');
  await fs.writeFile(config, JSON.stringify({ url: `ws://127.0.0.1:${server.address().port}/ws` }));
});

after(() => {
  server?.close();
  keyring?.stop();
  screen?.stop();
});

// A signed-in client whose page records every event it gets; `slowMs` makes
// its listener busy-wait that long on every event.
async function connectedClient({ slowMs = 0 } = {}) {
  await run(seedTokenBin, [origin, 'transport-test-token'], { env: keyring.env });
  const app = await launch({
    display: screen.display,
    home,
    env: { DBUS_SESSION_BUS_ADDRESS: keyring.address, ZEMLOR_WEB_ORIGIN: origin, ZEMLOR_CONFIG: config },
  });
  await app.evaluate(`window.seen = [];
    hostEvents.on('zemlor', (...args) => {
      const [session, event] = args;
      window.seen.push([args.length, session, event.type, event.n, event.pad?.length ?? null]);
      for (const end = performance.now() + ${slowMs}; performance.now() < end;) {}
    })`);
  return app;
}

// The next connection the client opens, with a count of what was written
// to its socket. `arrived()` waits for it once the client has been asked to
// connect, failing when it does not come within 30 s.
function nextConnection() {
  const opened = new Promise((resolve) => {
    onConnection = (socket) => {
      const peer = { socket, written: 0, closed: null };
      socket.on('close', (code) => { peer.closed = code; });
      resolve(peer);
    };
  });
  return { arrived: () => withinTime(opened, 30000, 'the client to connect') };
}

// A recording client, as connectedClient makes it, that has connected as the
// first session, and the server's side of that connection.
async function clientOnFirstSession(options) {
  const connected = nextConnection();
  const app = await connectedClient(options);
  try {
    await app.evaluate(`App.Connect('${first}', 'Гость')`);
    return { app, peer: await connected.arrived() };
  } catch (error) {
    app.kill();
    throw error;
  }
}

// A valid event of exactly 2 MiB.
function bigEvent(n) {
  const head = `{"type":"big","n":${n},"pad":"`;
  return head + 'ж'.repeat((2 * MiB - Buffer.byteLength(head) - 2) / 2) + '"}';
}
const padLength = (n) => JSON.parse(bigEvent(n)).pad.length;

// Sends 2 MiB events as fast as the socket takes them, until stopped: at
// most two are in flight, and each one written makes room for the next. The
// count, not the socket's buffer, bounds the loop: once the client drops the
// connection a write adds nothing to that buffer, and the socket reports the
// close only after the loop has given the event loop back.
function flood(peer) {
  const inFlightLimit = 2;
  let n = 0;
  let inFlight = 0;
  let on = true;
  const pump = () => {
    while (on && inFlight < inFlightLimit && peer.socket.readyState === ws.OPEN) {
      inFlight++;
      peer.socket.send(bigEvent(n++), (error) => {
        inFlight--;
        if (error) return;
        peer.written++;
        pump();
      });
    }
  };
  pump();
  return { stop: () => { on = false; }, sent: () => n };
}

const seenCount = (app) => app.evaluate('window.seen.length');

// A case that stops making progress fails on its own instead of holding up the rest.
const bounded = { timeout: 180000 };

test('a burst of small and 2 MiB events reaches each listener once per event, in order, as (sessionId, event)', bounded, async () => {
  const connected = nextConnection();
  const app = await connectedClient();
  try {
    await app.evaluate(`window.second = [];
      hostEvents.on('zemlor', (session, event) => {
        window.second.push(event.n);
        if (event.type === 'odd') window.odd = { keys: Object.keys(event), text: event.text, polluted: ({}).polluted ?? null };
      });
      App.Connect('${first}', 'Гость')`);
    const peer = await connected.arrived();

    // Quotes, backslashes, line separators, markup and a "__proto__" member
    // all arrive as data.
    const odd = '{"type":"odd","n":1,"text":"a\\"b\\\\c\u2028d\u2029</script>","__proto__":{"polluted":true}}';
    const expected = [];
    for (let n = 0; n < 3000; n++) {
      const type = n === 1 ? 'odd' : n % 1000 === 500 ? 'big' : 'small';
      peer.socket.send(type === 'odd' ? odd : type === 'big' ? bigEvent(n) : `{"type":"small","n":${n}}`);
      expected.push([2, first, type, n, type === 'big' ? padLength(n) : null]);
    }

    await waitFor('3000 events', async () => (await seenCount(app)) >= 3000, { timeout: 60000 });
    assert.deepEqual(await app.evaluate('window.seen'), expected);
    assert.deepEqual(await app.evaluate('window.second'), expected.map(([, , , n]) => n));
    assert.deepEqual(await app.evaluate('window.odd'),
      { keys: ['type', 'n', 'text', '__proto__'], text: 'a"b\\c\u2028d\u2029</script>', polluted: null });
  } finally {
    app.kill();
  }
});

test('events of two connections queued together each reach the page with their own session, in order', bounded, async () => {
  const { app, peer } = await clientOnFirstSession({ slowMs: 20 });
  try {
    const send = (socket, from, to) => {
      for (let n = from; n < to; n++) socket.send(`{"type":"small","n":${n}}`);
    };
    // The page runs the first wave for a second and holds the next batch
    // meanwhile, so the third wave waits in the host until the second
    // connection's events join it, and one batch carries both sessions.
    send(peer.socket, 0, 50);
    await waitFor('the page to start on the first wave', async () => (await seenCount(app)) > 0, { timeout: 10000 });
    send(peer.socket, 50, 100);
    await sleep(100);
    send(peer.socket, 100, 150);
    await sleep(300);
    const fresh = nextConnection();
    await app.evaluate(`App.Connect('${second}', 'Гость')`);
    send((await fresh.arrived()).socket, 150, 200);

    await waitFor('200 events', async () => (await seenCount(app)) >= 200, { timeout: 30000 });
    const expected = [...Array(200).keys()].map((n) => [2, n < 150 ? first : second, 'small', n, null]);
    assert.deepEqual(await app.evaluate('window.seen'), expected);
  } finally {
    app.kill();
  }
});

// Counts the page's requests for events that are still open, and keeps the
// most that were open while a listener ran.
const countOpenPulls = `window.openPulls = 0;
  window.mostOpenPullsInListener = 0;
  const send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function (...args) {
    window.openPulls++;
    this.addEventListener('readystatechange', () => { if (this.readyState === 4) window.openPulls--; });
    return send.apply(this, args);
  };
  hostEvents.on('zemlor', () => {
    window.mostOpenPullsInListener = Math.max(window.mostOpenPullsInListener, window.openPulls);
  });
  true`;

test('a 30 s flood of 2 MiB events into a slow page: the server is held back, nothing is lost, and the page holds one of them at a time', bounded, async () => {
  const { app, peer } = await clientOnFirstSession({ slowMs: 20 });
  try {
    await app.evaluate(countOpenPulls);
    const pump = flood(peer);
    // The 16 MiB the host holds for the page, the batch the page runs, the
    // loopback socket buffers and the message in the reader: well under 40
    // messages (80 MiB). Without back-pressure the server runs hundreds ahead.
    let mostAhead = 0;
    for (const end = Date.now() + 30000; Date.now() < end;) {
      await sleep(500);
      mostAhead = Math.max(mostAhead, peer.written - (await seenCount(app)));
    }
    pump.stop();
    await waitFor('the page to take everything', async () => (await seenCount(app)) === pump.sent(), { timeout: 60000 });
    assert.ok(mostAhead < 40, `the server ran ${mostAhead} messages ahead of the page`);
    const seen = await app.evaluate('window.seen.map(([, , , n]) => n)');
    assert.deepEqual(seen, [...Array(pump.sent()).keys()]);
    // Each 2 MiB event is a batch of its own: the next is asked for only once
    // it has been handled, so no request was open while a listener ran.
    assert.equal(await app.evaluate('window.mostOpenPullsInListener'), 0);
  } finally {
    app.kill();
  }
});

// Each case: the page is far behind a flood, so the reader waits; then the
// case ends the connection one way.
const endings = [
  {
    name: 'Connect: the old connection ends at once, with no "offline"; the new one relays',
    async end(app, peer) {
      const fresh = nextConnection();
      await app.evaluate(`App.Connect('${second}', 'Гость')`);
      (await fresh.arrived()).socket.send('{"type":"hello","n":0}');
      await waitFor('the first connection to end', async () => peer.closed !== null, { timeout: 5000 });
      return { ended: peer.closed, lastEvent: [2, second, 'hello', 0, null] };
    },
  },
  {
    name: 'Logout: the connection ends at once, with no "offline"',
    async end(app, peer) {
      // Signed out here at once; telling the website (none on this port) fails
      // later, so the test does not wait for Logout's own answer.
      await app.evaluate('App.Logout().catch(() => {}); true');
      await waitFor('the connection to end', async () => peer.closed !== null, { timeout: 5000 });
      return { ended: peer.closed, lastEvent: null };
    },
  },
  {
    name: 'window close: the client exits at once, with no close frame',
    async end(app, peer) {
      const { code } = await app.close();
      assert.equal(code, 0);
      await waitFor('the connection to end', async () => peer.closed !== null, { timeout: 5000 });
      return { ended: peer.closed, lastEvent: undefined };
    },
  },
  {
    name: 'the server closes: everything it sent arrives, then exactly one "offline"',
    async end(app, peer, pump) {
      pump.stop();
      await waitFor('the last send', async () => peer.written === pump.sent(), { timeout: 5000 });
      peer.socket.close(1000);
      await waitFor('everything and "offline"', async () => (await seenCount(app)) === pump.sent() + 1, { timeout: 30000 });
      return { ended: 1000, lastEvent: [2, first, 'offline', null, null] };
    },
  },
];

for (const ending of endings) {
  test(`a reader waiting for a slow page, ${ending.name}`, bounded, async () => {
    const { app, peer } = await clientOnFirstSession({ slowMs: 200 });
    let pump;
    try {
      pump = flood(peer);
      await waitFor('the page to fall behind', async () => peer.written - (await seenCount(app)) > 4, { timeout: 10000 });

      const { ended, lastEvent } = await ending.end(app, peer, pump);
      pump.stop();
      assert.ok(ended === 1006 || ended === 1000, `close code ${ended}`);
      if (lastEvent === undefined) return;  // the window has gone
      await sleep(1000);  // room for a stray "offline" to show
      const seen = await app.evaluate('window.seen');
      const offline = seen.filter(([, session, type]) => session === first && type === 'offline');
      assert.equal(offline.length, lastEvent?.[2] === 'offline' ? 1 : 0);
      if (lastEvent) {
        await waitFor('the last event', async () => {
          const all = await app.evaluate('window.seen');
          return JSON.stringify(all.at(-1)) === JSON.stringify(lastEvent);
        }, { timeout: 30000 });
      }
      const ns = seen.filter(([, session, type]) => session === first && type === 'big').map(([, , , n]) => n);
      assert.deepEqual(ns, [...Array(ns.length).keys()]);
    } finally {
      pump?.stop();
      app.kill();
    }
  });
}
