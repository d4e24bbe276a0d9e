// A private desktop for each program under measurement: its own home and
// XDG folders, the X display, and a default browser that only writes down the
// addresses it is asked to open, for the benchmark to pick up.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { killTree } from './tree.mjs';

// Every program started here, so that a failure anywhere still ends them all.
const started = new Set();

export function startProgram(file, args, env) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const program = {
    child,
    pid: child.pid,
    exited,
    running: true,
    output: () => output,
    async stop() {
      if (!program.running) return;
      await killTree(child.pid);
      child.kill('SIGKILL');
      await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 5000))]);
    },
  };
  exited.then(() => { program.running = false; });
  started.add(program);
  exited.then(() => started.delete(program));
  return program;
}

export async function stopAllPrograms() {
  await Promise.all([...started].map((program) => program.stop()));
}

export async function makeHome(base, name) {
  const home = path.join(base, name);
  await fs.mkdir(path.join(home, 'data/applications'), { recursive: true });
  await fs.mkdir(path.join(home, 'config'), { recursive: true });
  await fs.chmod(home, 0o700); // it is also the runtime folder, which must be private
  const opened = path.join(home, 'opened.txt');
  const browser = path.join(home, 'browser.sh');
  await fs.writeFile(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  await fs.writeFile(path.join(home, 'data/applications/bench-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Bench browser\nExec=${browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
  await fs.writeFile(path.join(home, 'config/mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=bench-browser.desktop\nx-scheme-handler/https=bench-browser.desktop\n');
  return {
    home,
    // The addresses handed to the default browser so far, oldest first.
    async opened() {
      const text = await fs.readFile(opened, 'utf8').catch(() => '');
      return text.split('\n').filter(Boolean);
    },
  };
}

