// Runs inside a network namespace: accepts on a Unix socket (which the file
// system shares across namespaces) and joins each connection to a loopback
// port of this namespace. Prints one line once it listens.
// Usage: node forward.mjs SOCKET PORT
import fs from 'node:fs';
import net from 'node:net';

const [socket, port] = process.argv.slice(2);
fs.rmSync(socket, { force: true });
const server = net.createServer((client) => {
  const upstream = net.connect(Number(port), '127.0.0.1');
  client.pipe(upstream).pipe(client);
  const end = () => { client.destroy(); upstream.destroy(); };
  client.on('error', end);
  upstream.on('error', end);
});
server.listen(socket, () => process.stdout.write('listening\n'));
// Ends with the test that started it.
process.on('SIGTERM', () => process.exit(0));
