// Shared by the page tests: Debian's chromium driven by playwright-core, and a
// static file server on loopback for the page files.
import http from 'node:http';
import fs from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const frontendDir = path.join(repoRoot, 'frontend/src');
export const outputDir = path.join(repoRoot, 'test-output');

const types = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// Serves folders under URL prefixes, e.g. { '/': frontendDir, '/fixtures/': dir }.
// Longest prefix wins. Resolves to { origin, close }.
export async function serve(mounts = { '/': frontendDir }) {
  const prefixes = Object.keys(mounts).sort((a, b) => b.length - a.length);
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const prefix = prefixes.find((p) => url.pathname.startsWith(p));
    let rel = decodeURIComponent(url.pathname.slice(prefix.length)) || 'index.html';
    const root = mounts[prefix];
    const file = path.resolve(root, rel);
    if (!file.startsWith(path.resolve(root) + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await fs.readFile(file);
      res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

// Flags that keep Chromium off the network and give it fake media devices.
export const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
];

// Debian's headless build of the same chromium: the same Blink, without the
// browser's own windows and services. A new page with the app loaded costs
// 0.55 s there against 1.3 s in the full browser, which took the page tests
// from 363 s to 161 s, two at a time on this machine.
const headlessShell = '/usr/bin/chromium-headless-shell';
const browserPath = process.env.CHROMIUM_PATH ?? (existsSync(headlessShell) ? headlessShell : '/usr/bin/chromium');

export function launch(extraArgs = []) {
  return chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: [...chromiumArgs, ...extraArgs],
  });
}

export async function ensureOutputDir(sub = '') {
  const dir = path.join(outputDir, sub);
  await fs.mkdir(dir, { recursive: true });
  return dir;
}
