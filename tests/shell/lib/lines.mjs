// A helper program of a test (a stand-in desktop service, a window manager)
// whose standard output is collected line by line and whose standard input
// takes commands.
import { spawn } from 'node:child_process';
import readline from 'node:readline';

export function startLines(bin, args, env) {
  const child = spawn(bin, args, { env, stdio: ['pipe', 'pipe', 'ignore'] });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
  return {
    lines,
    write: (line) => child.stdin.write(`${line}\n`),
    stop: () => { child.stdin.end(); child.kill(); },
  };
}
