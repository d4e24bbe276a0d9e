#!/usr/bin/env node
// Host-to-page transport of the real client: a WebSocket server on loopback
// feeds the client (under its own X server, driven over remote debugging) and
// the page counts what reaches its listener. Prints one row per figure:
//   small events a second into the page, in order
//   latency of a 2 MiB message, server send to page listener, with
//   Cyrillic and with Latin text, and the page faults each one causes
//   PSS of the client's process tree before and after a burst
//   peak PSS of the tree during a flood of 2 MiB messages
// It first prints what fresh memory costs on this machine, which sets a
// floor under moving a large message between processes.
// Run from the repository root after building: node bench/app/transport.mjs
// ZEMLOR_BIN names another client; ZEMLOR_BENCH_FLOOD_S sets the flood's
// length in seconds (600 by default).
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import ws from 'ws';
import { startKeyring } from '../../tests/shell/lib/keyring.mjs';
import { launch, seedTokenBin, sleep, startDisplay, tempDir, waitFor } from '../../tests/shell/lib/window.mjs';
import { treeFaultsByRole, treePss } from './lib/tree.mjs';

const run = promisify(execFile);
const origin = 'http://127.0.0.1:9';
const session = '0b1e4c7a-3d2f-4a5b-8c6d-7e8f9a0b1c2d';
const floodSeconds = Number(process.env.ZEMLOR_BENCH_FLOOD_S ?? 600);
const MiB = 1024 * 1024;

const smallCount = 200000;
const burstSettleSeconds = 10;
const bigSamples = 30; // enough for a median that one slow sample does not move

const now = () => performance.timeOrigin + performance.now();

// A chat message event as the server sends it.
const chatEvent = (n) => JSON.stringify({ type: 'message', room: 'общий', message: { id: n, author: 'Гость', text: `сообщение ${n}`, at: 1700000000 + n } });

// One server-to-client WebSocket text frame (unmasked).
function frame(text) {
  const payload = Buffer.from(text);
  let header;
  if (payload.length < 126) {
    header = Buffer.from([0x81, payload.length]);
  } else if (payload.length < 0x10000) {
    header = Buffer.from([0x81, 126, payload.length >> 8, payload.length & 0xff]);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x81;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  return Buffer.concat([header, payload]);
}

// Frames for many messages in one buffer: written at once, so the rate
// measured is the client's, not the time the sender takes to frame 200,000
// messages one by one.
const framed = (texts) => Buffer.concat(texts.map(frame));

// Chat lines for the 2 MiB history pages: Cyrillic, as most of our users
// write, and Latin. Cyrillic costs more all the way: two bytes a letter that
// the WebSocket's UTF-8 check takes one by one, and strings of two bytes a
// letter in the page where Latin ones take one.
const lines = {
  cyrillic: { author: 'Гость', text: (i) => `строка ${i} — ${'текст '.repeat(8)}` },
  latin: { author: 'Guest', text: (i) => `line ${i} - ${'text '.repeat(10)}` },
};

// One event of exactly 2 MiB: a history page of chat messages.
function bigEvent(n, { author, text } = lines.cyrillic) {
  const head = `{"type":"history","n":${n},"messages":[`;
  const parts = [];
  let size = Buffer.byteLength(head) + 2;
  for (let i = 0; ; i++) {
    const part = (i ? ',' : '') + JSON.stringify({ id: i, author, text: text(i) });
    const bytes = Buffer.byteLength(part);
    if (size + bytes > 2 * MiB - 64) break;
    parts.push(part);
    size += bytes;
  }
  const body = head + parts.join('') + '],"pad":"';
  return body + 'x'.repeat(2 * MiB - Buffer.byteLength(body) - 2) + '"}';
}

// The 2 MiB event numbered n, still exactly 2 MiB: the pad gives up a byte
// for each digit that the number gains, since the client refuses anything
// larger.
const bigTemplates = Object.fromEntries(Object.entries(lines).map(([script, line]) => [script, bigEvent(0, line)]));
function numberedBigEvent(n, template = bigTemplates.cyrillic) {
  const text = template.replace('"n":0', `"n":${n}`);
  return text.slice(0, template.length - 2) + '"}';
}

// Takes the tree's PSS a few times after it has settled; the smallest is the
// floor the tree returns to.
async function settledPss(pid, seconds) {
  await sleep(seconds * 1000);
  const samples = [];
  for (let i = 0; i < 5; i++) {
    samples.push(await treePss(pid));
    await sleep(200);
  }
  return Math.min(...samples);
}

const progress = (text) => process.stderr.write(`# ${text}\n`);

function row(name, value, unit) {
  console.log(`${name.padEnd(40)} ${String(value).padStart(12)} ${unit}`);
}

const mib = (bytes) => (bytes / MiB).toFixed(1);

// Milliseconds per MiB to write memory the process touches for the first
// time, and to write it again. Each first touch of a page is a fault; on
// some virtual machines a fault costs many times the write itself.
function freshMemoryCost(mebibytes = 64) {
  const memory = Buffer.allocUnsafeSlow(mebibytes * MiB);  // large enough to come fresh from the system
  const timeFill = (value) => {
    const start = performance.now();
    memory.fill(value);
    return (performance.now() - start) / mebibytes;
  };
  return { first: timeFill(1), again: timeFill(2) };
}

// Page faults of the tree between two treeFaultsByRole readings, per
// message: the whole tree, and the roles with the most.
function faultsPerMessage(before, after, messages) {
  const perRole = [...after].map(([role, count]) => [role, (count - (before.get(role) ?? 0)) / messages]);
  const total = perRole.reduce((sum, [, count]) => sum + count, 0);
  const busiest = perRole.filter(([, count]) => count >= 1).sort((a, b) => b[1] - a[1]).slice(0, 3);
  return { total, busiest: busiest.map(([role, count]) => `${role} ${Math.round(count)}`).join(', ') };
}

// The page's counter: checks order, keeps no event, stamps the last arrival.
const installCounter = `
  window.bench = { count: 0, outOfOrder: 0, last: 0, lastN: -1, stamps: [] };
  hostEvents.on('zemlor', (session, event) => {
    const b = window.bench;
    b.count++;
    if (typeof event.n === 'number') {
      if (event.n !== b.lastN + 1) b.outOfOrder++;
      b.lastN = event.n;
    }
    if (event.type === 'history') b.stamps.push(performance.timeOrigin + performance.now());
    b.last = performance.timeOrigin + performance.now();
  });`;

async function main() {
  const home = await tempDir('zemlor-bench-');
  const screen = await startDisplay();
  const keyring = await startKeyring(home);
  const server = new ws.Server({ host: '127.0.0.1', port: 0, path: '/ws/account', maxPayload: 4 * MiB });
  const peers = [];
  server.on('connection', (socket) => peers.push(socket));
  await new Promise((resolve) => server.once('listening', resolve));
  let app;
  try {
    await run(seedTokenBin, [origin, 'bench-token'], { env: keyring.env });
    const config = path.join(home, 'zemlor-client.json');
    await fs.writeFile(config, JSON.stringify({ url: `ws://127.0.0.1:${server.address().port}/ws` }));

    app = await launch({
      display: screen.display,
      home,
      env: { DBUS_SESSION_BUS_ADDRESS: keyring.address, ZEMLOR_WEB_ORIGIN: origin, ZEMLOR_CONFIG: config },
    });
    const pid = app.child.pid;
    app.child.on('exit', (code, signal) => progress(`the client exited: ${code ?? signal}; ${app.stderr()}`));
    await app.evaluate(`${installCounter}; App.Connect('${session}', 'Гость')`);
    const peer = await waitFor('the connection', async () => peers[0]);
    const bench = () => app.evaluate('({ count: bench.count, outOfOrder: bench.outOfOrder, last: bench.last, stamps: bench.stamps })');
    const reset = () => app.evaluate('Object.assign(bench, { count: 0, outOfOrder: 0, lastN: -1, stamps: [] })');
    const received = (n) => waitFor(`${n} events`, async () => { const b = await bench(); return b.count >= n && b; }, { timeout: 300000, every: 50 });

    // Warm the path once, then take the idle size.
    peer.send(chatEvent(0));
    await received(1);
    await reset();
    const idle = await settledPss(pid, 3);

    const memoryCost = freshMemoryCost();
    row('fresh memory, first write', memoryCost.first.toFixed(2), `ms/MiB (written again: ${memoryCost.again.toFixed(2)})`);

    progress('small events');
    const burst = framed(Array.from({ length: smallCount }, (_, n) => chatEvent(n)));
    const start = now();
    peer._socket.write(burst);  // ws's own socket: the frames go as they are
    const small = await received(smallCount);
    row('small events into the page', Math.round(smallCount / ((small.last - start) / 1000)), `events/s (${small.outOfOrder} out of order)`);
    await reset();

    for (const [script, template] of Object.entries(bigTemplates)) {
      progress(`2 MiB latency, ${script} text`);
      const latencies = [];
      const faultsBefore = await treeFaultsByRole(pid);
      for (let i = 0; i < bigSamples; i++) {
        await sleep(300);
        // Framed before the clock starts, as the small events are: encoding
        // 2 MiB is the sender's work, and took it 10-20 ms here.
        const bytes = frame(numberedBigEvent(i, template));
        const sent = now();
        peer._socket.write(bytes);
        const b = await received(i + 1);
        latencies.push(b.stamps[i] - sent);
      }
      const faults = faultsPerMessage(faultsBefore, await treeFaultsByRole(pid), bigSamples);
      latencies.sort((a, b) => a - b);
      row(`2 MiB message, ${script}, median latency`, latencies[Math.floor(bigSamples / 2)].toFixed(1), 'ms');
      row(`2 MiB message, ${script}, worst latency`, latencies[bigSamples - 1].toFixed(1), 'ms');
      row(`2 MiB message, ${script}, page faults`, Math.round(faults.total), `per message (${faults.busiest})`);
      await reset();
    }

    progress('a burst: 20,000 events, one 2 MiB message, 5,000 chat messages');
    // Both sides of the burst settle alike, so that what the stage before
    // left behind is not taken for memory the burst gave back.
    const before = await settledPss(pid, burstSettleSeconds);
    let n = 0;
    for (let i = 0; i < 20000; i++) peer.send(chatEvent(n++));
    peer.send(bigEvent(n++));
    for (let i = 0; i < 5000; i++) peer.send(chatEvent(n++));
    await received(n);
    const after = await settledPss(pid, burstSettleSeconds);
    row('PSS idle', mib(idle), 'MiB');
    row('PSS before a burst', mib(before), 'MiB');
    row('PSS after a burst', mib(after), `MiB (${(((after - before) / before) * 100).toFixed(1)} %)`);
    await reset();

    progress(`a ${floodSeconds} s flood of 2 MiB messages as fast as the socket takes them`);
    // At most four in flight, each written one making room for the next: the
    // count bounds the loop even once the client has dropped the connection.
    const inFlightLimit = 4;
    let sent = 0;
    let inFlight = 0;
    let flooding = true;
    const pump = () => {
      while (flooding && inFlight < inFlightLimit && peer.readyState === peer.OPEN) {
        inFlight++;
        peer.send(numberedBigEvent(sent++), (error) => {
          inFlight--;
          if (!error) pump();
        });
      }
    };
    const beforeFlood = await settledPss(pid, 3);
    let peak = 0;
    const end = Date.now() + floodSeconds * 1000;
    pump();
    while (Date.now() < end) {
      peak = Math.max(peak, await treePss(pid));
      await sleep(250);
    }
    flooding = false;
    row('PSS before the flood', mib(beforeFlood), 'MiB');
    row(`peak PSS during a ${floodSeconds} s flood`, mib(peak), `MiB (+${mib(peak - beforeFlood)} over the PSS before it)`);
    await received(sent).catch(() => {});
    const flooded = await bench();
    row('2 MiB messages delivered in the flood', flooded.count, `of ${sent} sent (${flooded.outOfOrder} out of order)`);
  } finally {
    app?.kill();
    server.close();
    keyring.stop();
    screen.stop();
    await fs.rm(home, { recursive: true, force: true });
  }
}

await main();
