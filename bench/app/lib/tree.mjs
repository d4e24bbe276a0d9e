// What a process and all its descendants cost: CPU time and proportional
// memory (PSS), read from /proc. A browser's renderer, GPU and utility
// processes are children or grandchildren of the one we start, so only the
// whole tree gives a fair figure.
import fs from 'node:fs/promises';
import { execFileSync } from 'node:child_process';

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// /proc/<pid>/stat: the command name may hold spaces and parentheses, so the
// fields are counted from the last ')'.
async function readStat(pid) {
  const text = await fs.readFile(`/proc/${pid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  // fields[0] is field 3 (state): ppid is field 4, utime 14, stime 15.
  return { pid, ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
}

async function allStats() {
  const names = await fs.readdir('/proc');
  const stats = await Promise.all(names.filter((n) => /^\d+$/.test(n)).map((n) => readStat(Number(n)).catch(() => null)));
  return stats.filter(Boolean);
}

// The root and every live descendant, with their CPU ticks so far.
export async function treeStats(root) {
  const stats = await allStats();
  const children = new Map();
  for (const s of stats) {
    if (!children.has(s.ppid)) children.set(s.ppid, []);
    children.get(s.ppid).push(s);
  }
  const tree = [];
  const rootStat = stats.find((s) => s.pid === root);
  const pending = rootStat ? [rootStat] : [];
  while (pending.length) {
    const s = pending.pop();
    tree.push(s);
    pending.push(...(children.get(s.pid) ?? []));
  }
  return tree;
}

export async function treePids(root) {
  return (await treeStats(root)).map((s) => s.pid);
}

// Sum of Pss over the tree, in bytes.
export async function treePss(root) {
  let kib = 0;
  for (const pid of await treePids(root)) {
    const text = await fs.readFile(`/proc/${pid}/smaps_rollup`, 'utf8').catch(() => '');
    const found = text.match(/^Pss:\s+(\d+) kB/m);
    if (found) kib += Number(found[1]);
  }
  return kib * 1024;
}

// CPU of the tree over a window, as a percentage of one core: the CPU time
// its processes spent (a process that starts meanwhile counts from zero, one
// that ends meanwhile loses its share) divided by the wall time.
export async function treeCpu(root, seconds) {
  const before = new Map((await treeStats(root)).map((s) => [s.pid, s.ticks]));
  const start = process.hrtime.bigint();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const after = await treeStats(root);
  const wall = Number(process.hrtime.bigint() - start) / 1e9;
  let ticks = 0;
  for (const s of after) ticks += s.ticks - (before.get(s.pid) ?? 0);
  return (100 * ticks) / ticksPerSecond / wall;
}

// Idle figures in one go: CPU over the window, then PSS at its end.
export async function idleFigures(root, seconds) {
  const cpu = await treeCpu(root, seconds);
  return { cpu, pss: await treePss(root) };
}

// Ends the whole tree at once, so no orphan outlives its parent.
export async function killTree(root) {
  for (const pid of await treePids(root).catch(() => [])) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}
