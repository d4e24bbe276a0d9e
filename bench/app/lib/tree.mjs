// What a process and all its descendants cost: CPU time and proportional
// memory (PSS), read from /proc. A browser's renderer, GPU and utility
// processes are children or grandchildren of the one we start, so only the
// whole tree gives a fair figure.
import fs from 'node:fs/promises';
import { execFileSync } from 'node:child_process';

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// /proc/<pid>/stat, or a thread's /proc/<pid>/task/<tid>/stat: the command
// name may hold spaces and parentheses, so the fields are counted from the
// last ')'.
async function readStat(pid, task = '') {
  const text = await fs.readFile(`/proc/${pid}${task}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  // fields[0] is field 3 (state): ppid is field 4, minflt 10, utime 14,
  // stime 15.
  return {
    pid,
    name: text.slice(text.indexOf('(') + 1, text.lastIndexOf(')')),
    ppid: Number(fields[1]),
    minorFaults: Number(fields[7]),
    ticks: Number(fields[11]) + Number(fields[12]),
  };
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

// What a process of the tree is: the client itself, or one of the browser's
// helpers by its type (renderer, zygote) or its service (the audio service).
async function processRole(pid, root) {
  if (pid === root) return 'client';
  // Chromium rewrites its helpers' command lines into one text, spaces and all.
  const args = (await fs.readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '')).split(/[\0 ]/);
  const option = (name) => args.find((arg) => arg.startsWith(`--${name}=`))?.slice(name.length + 3);
  return option('utility-sub-type')?.split('.').pop() ?? option('type') ?? 'process';
}

// Every thread of the tree with its CPU ticks so far, by thread id, named by
// its process's role and its own name ("renderer AudioInputDevic").
async function treeThreads(root) {
  const threads = new Map();
  for (const pid of await treePids(root)) {
    const role = await processRole(pid, root);
    for (const tid of await fs.readdir(`/proc/${pid}/task`).catch(() => [])) {
      const stat = await readStat(pid, `/task/${tid}`).catch(() => null);
      if (stat) threads.set(tid, { name: `${role} ${stat.name}`, ticks: stat.ticks });
    }
  }
  return threads;
}

// The tree's CPU over a window, as treeCpu, and where it went: each thread's
// share in % of one core, the busiest first (threads of the same name added
// up). The shares are read just outside the window, so they are a breakdown,
// not a second measure.
export async function treeCpuByThread(root, seconds) {
  const before = await treeThreads(root);
  const cpu = await treeCpu(root, seconds);
  const after = await treeThreads(root);
  const ticksByName = new Map();
  for (const [tid, { name, ticks }] of after) {
    ticksByName.set(name, (ticksByName.get(name) ?? 0) + ticks - (before.get(tid)?.ticks ?? 0));
  }
  const threads = [...ticksByName]
    .map(([name, ticks]) => ({ name, cpu: (100 * ticks) / ticksPerSecond / seconds }))
    .filter((thread) => thread.cpu > 0)
    .sort((a, b) => b.cpu - a.cpu);
  return { cpu, threads };
}

// Minor page faults so far, summed by process role ("client", "renderer",
// ...). Nearly all are first touches of fresh memory.
export async function treeFaultsByRole(root) {
  const faults = new Map();
  for (const stat of await treeStats(root)) {
    const role = await processRole(stat.pid, root);
    faults.set(role, (faults.get(role) ?? 0) + stat.minorFaults);
  }
  return faults;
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
