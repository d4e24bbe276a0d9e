// The network between one client and its server, as a TCP relay on
// loopback: it passes everything, drops every connection for a while (a
// blip of Wi-Fi), or stops passing anything without closing a thing (a link
// that died silently: a NAT that forgot the flow, a laptop that slept).
// Knows nothing of WebSocket or Zemlor; only loopback addresses are used.
import net from 'node:net';
import { sleep } from './window.mjs';

// Stops a pair from passing bytes either way; what was sent waits in the
// sockets' buffers, unacknowledged by the other end's program.
function hold({ client, upstream }) {
  client.unpipe(upstream);
  upstream.unpipe(client);
  client.pause();
  upstream.pause();
}

function pass({ client, upstream }) {
  client.pipe(upstream);
  upstream.pipe(client);
}

export async function startRelay(targetPort) {
  const pairs = new Set();
  let mode = 'pass'; // 'pass', 'refuse' (new connections are closed at once) or 'hold'

  const server = net.createServer((client) => {
    if (mode === 'refuse') {
      client.destroy();
      return;
    }
    const upstream = net.connect(targetPort, '127.0.0.1');
    const pair = { client, upstream };
    pairs.add(pair);
    const end = () => {
      client.destroy();
      upstream.destroy();
      pairs.delete(pair);
    };
    for (const socket of [client, upstream]) {
      socket.on('error', end);
      socket.on('close', end);
    }
    if (mode === 'hold') hold(pair);
    else pass(pair);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

  return {
    port: server.address().port,
    // Closes every connection and refuses new ones for `ms`, then passes again.
    async drop(ms) {
      mode = 'refuse';
      for (const { client, upstream } of pairs) {
        client.destroy();
        upstream.destroy();
      }
      await sleep(ms);
      mode = 'pass';
    },
    // Passes nothing from now on, on old connections and new ones alike.
    freeze() {
      mode = 'hold';
      for (const pair of pairs) hold(pair);
    },
    thaw() {
      mode = 'pass';
      for (const pair of pairs) pass(pair);
    },
    stop() {
      server.close();
      for (const { client, upstream } of pairs) {
        client.destroy();
        upstream.destroy();
      }
    },
  };
}
