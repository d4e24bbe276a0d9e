// Homes on one machine: network namespaces joined the way the Internet joins
// a host and the friends it invites. Each friend's home reaches the host's
// public address through a link of its own; the host forwards nothing, so no
// packet goes from one friend's home to another's. Every address lives only
// inside namespaces this test makes and removes; nothing leaves the machine.
// Knows nothing of Zemlor: it makes homes and runs programs in them.
import { execFile, spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';

const run = promisify(execFile);
const forwarder = path.join(path.dirname(fileURLToPath(import.meta.url)), 'forward.mjs');

// 198.18.0.0/15 is set aside for testing networks (RFC 2544): the host's
// public address, then one small network per friend's link.
export const hostAddress = '198.18.0.1';
const linkNetwork = (index) => `198.18.${index + 1}`;

const ip = (...args) => run('ip', args, { timeout: 10000 });

// Why these homes cannot be made here, or false when they can.
export async function homesUnavailable() {
  if (process.platform !== 'linux') return 'network namespaces need Linux';
  if (process.getuid?.() !== 0) return 'making network namespaces needs root';
  const probe = `zemlor-probe-${process.pid}`;
  try {
    await ip('netns', 'add', probe);
    await ip('netns', 'del', probe);
    return false;
  } catch (error) {
    return `this machine cannot make network namespaces: ${error.message.split('\n')[0]}`;
  }
}

// The command line that runs `program` inside a home's namespace.
export function inHome(home, program, args = []) {
  return ['ip', ['netns', 'exec', home, program, ...args]];
}

// Starts a long-running program, inside a home's namespace when `home` is
// given, keeping its output for failures; `running` collects it for cleanup.
export function startProgram(program, args, { home, running }) {
  const [command, argv] = home ? inHome(home, program, args) : [program, args];
  const child = spawn(command, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  running.push(child);
  return { child, output: () => output };
}

// Makes the host's home and one home per friend name; returns their
// namespace names and addresses, and remove(), which takes them all away.
export async function makeHomes(friendNames) {
  const tag = `z${process.pid}`;
  const host = `${tag}-host`;
  const made = [host];
  const remove = async () => {
    for (const name of made.reverse()) await ip('netns', 'del', name).catch(() => {});
  };
  try {
    await ip('netns', 'add', host);
    await ip('-n', host, 'link', 'set', 'lo', 'up');
    await ip('-n', host, 'addr', 'add', `${hostAddress}/32`, 'dev', 'lo');
    const friends = {};
    for (const [index, name] of friendNames.entries()) {
      const home = `${tag}-${name}`;
      await ip('netns', 'add', home);
      made.push(home);
      const net24 = linkNetwork(index);
      const [hostSide, homeSide] = [`${tag}h${index}`, `${tag}f${index}`];
      await ip('link', 'add', hostSide, 'netns', host, 'type', 'veth', 'peer', 'name', homeSide, 'netns', home);
      await ip('-n', host, 'addr', 'add', `${net24}.1/24`, 'dev', hostSide);
      await ip('-n', host, 'link', 'set', hostSide, 'up');
      await ip('-n', home, 'link', 'set', 'lo', 'up');
      await ip('-n', home, 'addr', 'add', `${net24}.2/24`, 'dev', homeSide);
      await ip('-n', home, 'link', 'set', homeSide, 'up');
      await ip('-n', home, 'route', 'add', `${hostAddress}/32`, 'via', `${net24}.1`);
      friends[name] = { namespace: home, address: `${net24}.2` };
    }
    // A new namespace forwards nothing; say so, so that it cannot change under the test.
    await run('ip', ['netns', 'exec', host, 'sysctl', '-q', '-w', 'net.ipv4.ip_forward=0'], { timeout: 10000 });
    return { host, friends, remove };
  } catch (error) {
    await remove();
    throw error;
  }
}

// Makes a loopback port inside a home reachable at the same port number on
// this process's loopback, through a Unix socket in `folder`: how the test
// reaches the debugging port of a client that runs in a friend's home.
export async function reachIntoHome(home, port, folder) {
  const socket = path.join(folder, `${home}-${port}.sock`);
  const [program, args] = inHome(home, process.execPath, [forwarder, socket, String(port)]);
  const inside = spawn(program, args, { stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the forwarder did not start')), 10000);
    inside.stdout.once('data', () => { clearTimeout(timer); resolve(); });
    inside.once('exit', () => { clearTimeout(timer); reject(new Error('the forwarder exited')); });
  });
  const outside = net.createServer((client) => {
    const upstream = net.connect(socket);
    client.pipe(upstream).pipe(client);
    const end = () => { client.destroy(); upstream.destroy(); };
    client.on('error', end);
    upstream.on('error', end);
  });
  await new Promise((resolve) => outside.listen(port, '127.0.0.1', resolve));
  return {
    stop() {
      outside.close();
      inside.kill();
    },
  };
}
