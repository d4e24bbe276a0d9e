// The app benchmark: the real client under its own X server, against a
// scriptable chat server and a stand-in website on loopback, measured over
// its whole process tree; then the same idle figures for two baselines.
// Prints one table. Run after building the client and the bare baseline:
//   cmake --build build --target zemlor zemlor-bench-bare-webengine
//   node bench/app/run.mjs
// Windows and sizes come from the environment (see `settings`).
import fs from 'node:fs/promises';
import path from 'node:path';
import { startNotificationService, startTray } from '../../tests/shell/lib/desktop.mjs';
import { startKeyring } from '../../tests/shell/lib/keyring.mjs';
import { sleep, startDisplay, tempDir, waitFor } from '../../tests/shell/lib/window.mjs';
import { startBareWebEngine, startChromiumApp } from './lib/baselines.mjs';
import { chatMessage, roomId, startChatServer } from './lib/chat-server.mjs';
import { launchClient, signIn } from './lib/client.mjs';
import { makeHome, stopAllPrograms } from './lib/desktop.mjs';
import { format, renderTable } from './lib/table.mjs';
import { idleFigures, treeCpuByThread, treePss } from './lib/tree.mjs';
import { startWebsite } from './lib/website.mjs';

const number = (name, fallback) => {
  const value = Number(process.env[name] ?? fallback);
  if (!Number.isFinite(value) || value <= 0) throw new Error(`${name} must be a positive number`);
  return value;
};
const settings = {
  idleSeconds: number('ZEMLOR_BENCH_IDLE_S', 20), // each CPU window
  settleSeconds: number('ZEMLOR_BENCH_SETTLE_S', 5), // quiet time before a window
  historyLength: number('ZEMLOR_BENCH_HISTORY', 100), // messages in the room
  burstCount: number('ZEMLOR_BENCH_BURST', 5000), // "message" events in the burst
  burstLimitSeconds: number('ZEMLOR_BENCH_BURST_LIMIT_S', 120), // longest wait for the burst to show
  afterBurstSeconds: number('ZEMLOR_BENCH_AFTER_BURST_S', 10), // settling before PSS after the burst
  onAirThreads: number('ZEMLOR_BENCH_ON_AIR_THREADS', 8), // busiest threads shown on air
  // On air the capture threads swing by several percent from one window to
  // the next on a virtual machine, so the figure is the median of a few.
  onAirWindows: number('ZEMLOR_BENCH_ON_AIR_WINDOWS', 3),
  waveToggleSeconds: number('ZEMLOR_BENCH_WAVE_TOGGLE_S', 1), // quiet time after showing or hiding the wave
};
const settle = () => sleep(settings.settleSeconds * 1000);
const idle = (pid) => idleFigures(pid, settings.idleSeconds);

const history = `document.getElementById('history')`;
const lastMessageText = `${history}.lastElementChild?.querySelector('.message-body p')?.textContent`;
const voiceAction = `document.getElementById('voice-action').textContent`;
const wave = `document.getElementById('wave')`;

// Everything the steps below share: the display, the keyring, the servers.
// Filled in place, so that whatever started is stopped even when a later
// part fails to start.
async function startWorld(world) {
  world.base = await tempDir('zemlor-bench-');
  world.screen = await startDisplay();
  const keyringHome = path.join(world.base, 'keyring');
  await fs.mkdir(keyringHome);
  world.keyring = await startKeyring(keyringHome);
  // The desktop's tray and notification service, as on a desktop that has
  // them: the client's icon and its watchers count in the idle figures.
  world.tray = await startTray(world.keyring.address);
  world.notices = await startNotificationService(world.keyring.address);
  world.chat = await startChatServer({ historyLength: settings.historyLength });
  world.website = await startWebsite();
  world.desktop = await makeHome(world.base, 'client');
}

async function stopWorld(world) {
  await stopAllPrograms();
  world.chat?.stop();
  world.website?.stop();
  world.tray?.stop();
  world.notices?.stop();
  world.keyring?.stop();
  world.screen?.stop();
  if (world.base) await fs.rm(world.base, { recursive: true, force: true }).catch(() => {});
}

function startClient(world) {
  return launchClient({
    display: world.screen.display,
    home: world.desktop.home,
    bus: world.keyring.address,
    chatUrl: world.chat.url,
    origin: world.website.origin,
  });
}

// First start: no token yet. Idle at the sign-in screen, then sign in.
async function signedOut(world, figures) {
  const client = await startClient(world);
  try {
    figures.loadedSignedOut = (await client.loadedAt()) - client.startedAt;
    await settle();
    figures.idleSignedOut = await idle(client.pid);
    const clickedAt = Date.now();
    await signIn(client, world.desktop, world.website);
    figures.signIn = (await client.onlineAt()) - clickedAt;
  } finally {
    await client.stop();
  }
}

// Second start, with the stored token: straight into the room.
async function signedIn(world, figures) {
  const client = await startClient(world);
  try {
    figures.loadedSignedIn = (await client.loadedAt()) - client.startedAt;
    figures.online = (await client.onlineAt()) - client.startedAt;
    await client.when(history, `${history}.querySelectorAll('.message').length === ${Math.min(settings.historyLength, 100)}`);
    await settle();
    figures.idleInRoom = await idle(client.pid);

    await client.click('#voice-toggle');
    await client.when('document.body', `${voiceAction} === 'Выйти из эфира'`);
    await waitFor('the server to hear of it', async () => world.chat.world.voice, { timeout: 10000 });
    await settle();
    figures.onAir = await onAirFigures(client);
    await client.click('#voice-toggle');
    await client.when('document.body', `${voiceAction} === 'Войти в эфир'`);
    await settle();

    figures.burst = await burst(client, world.chat);
    await sleep(settings.afterBurstSeconds * 1000);
    figures.pssAfterBurst = await treePss(client.pid);
  } finally {
    await client.stop();
  }
}

// The item in the middle by `key`: the median, or the upper of the two
// middle items for an even count.
const middle = (items, key = (item) => item) => [...items].sort((a, b) => key(a) - key(b))[Math.floor(items.length / 2)];

// Hides or shows the waveform's canvas. A canvas without a size is neither
// painted nor scheduled, so while it is hidden only the capture costs.
async function showWave(client, shown) {
  await client.evaluate(`${wave}.style.display = ${shown ? "''" : "'none'"}`);
  await sleep(settings.waveToggleSeconds * 1000);
}

// Windows on air with the wave shown alternate with windows with it hidden,
// so that both see the machine in much the same state: the median of each,
// every window's figure, the threads of the median window shown, and the
// median of the paired differences, which is what the wave itself costs.
async function onAirFigures(client) {
  const shown = [];
  const hidden = [];
  for (let i = 0; i < settings.onAirWindows; i++) {
    shown.push(await treeCpuByThread(client.pid, settings.idleSeconds));
    await showWave(client, false);
    hidden.push(await treeCpuByThread(client.pid, settings.idleSeconds));
    await showWave(client, true);
  }
  const byCpu = (w) => w.cpu;
  const typical = middle(shown, byCpu);
  return {
    cpu: typical.cpu,
    each: shown.map(byCpu),
    threads: typical.threads.slice(0, settings.onAirThreads),
    captureOnly: middle(hidden, byCpu).cpu,
    eachCaptureOnly: hidden.map(byCpu),
    wave: middle(shown.map((w, i) => w.cpu - hidden[i].cpu)),
  };
}

// Many "message" events as fast as the socket takes them: how long until the
// last one shows, and the longest task on the page meanwhile. A page too busy
// to answer questions still reports its progress through a binding, at most
// once a second and at once when the last message shows.
async function burst(client, chat) {
  const count = settings.burstCount;
  let progress = { last: 0, longest: 0, at: 0 };
  await client.binding('__benchBurst', (payload) => { progress = JSON.parse(payload); });
  await client.evaluate(`(() => {
    const since = performance.now();
    let last = 0;
    let longest = 0;
    let reported = 0;
    const report = () => {
      reported = Date.now();
      window.__benchBurst(JSON.stringify({ last, longest, at: reported }));
    };
    new PerformanceObserver((list) => {
      for (const task of list.getEntries()) if (task.startTime >= since) longest = Math.max(longest, task.duration);
      report();
    }).observe({ type: 'longtask', buffered: true });
    new MutationObserver(() => {
      last = Number((${lastMessageText})?.match(/сообщение (\\d+)$/)?.[1] ?? last);
      if (last === ${count} || Date.now() - reported >= 1000) report();
    }).observe(${history}, { subtree: true, childList: true });
    return true;
  })()`);
  // Encoded up front, so that the clock runs only while they travel.
  const events = Array.from({ length: count }, (_, i) =>
    JSON.stringify({ type: 'message', room: roomId, message: chatMessage(`Пачка, сообщение ${i + 1}`) }));
  const sentAt = Date.now();
  await chat.sendAll(events);
  const done = await waitFor('the burst to show', async () => progress.last === count, {
    timeout: settings.burstLimitSeconds * 1000, every: 50,
  }).catch(() => false);
  const shown = done ? progress.at - sentAt : null;
  // Long tasks are reported after they end; give the last one a moment.
  await sleep(500);
  return { count, shown, lastShown: progress.last, longest: progress.longest };
}

function burstShown({ shown, lastShown, count }) {
  if (shown) return format.ms(shown);
  return `> ${settings.burstLimitSeconds} s (${lastShown} of ${count} shown)`;
}

async function baselines(world, figures) {
  for (const [name, start] of [['bareQt', startBareWebEngine], ['chromium', startChromiumApp]]) {
    const program = await start({ display: world.screen.display, base: world.base });
    try {
      await settle();
      figures[name] = await idle(program.pid);
    } finally {
      await program.stop();
    }
  }
}

function rows(f) {
  const vs = (key, { cpu, pss }) => [
    { figure: `${key}: CPU`, value: format.cpu(cpu), 'vs bare Qt': format.ratio(cpu, f.bareQt.cpu), 'vs chromium --app': format.ratio(cpu, f.chromium.cpu) },
    { figure: `${key}: PSS`, value: format.mib(pss), 'vs bare Qt': format.ratio(pss, f.bareQt.pss), 'vs chromium --app': format.ratio(pss, f.chromium.pss) },
  ];
  return [
    { figure: 'start → page loaded (signed out)', value: format.seconds(f.loadedSignedOut) },
    { figure: 'sign-in click → online', value: format.seconds(f.signIn) },
    { figure: 'start → page loaded (signed in)', value: format.seconds(f.loadedSignedIn) },
    { figure: 'start → online', value: format.seconds(f.online) },
    ...vs('idle signed out', f.idleSignedOut),
    ...vs(`idle in a room, ${settings.historyLength} messages`, f.idleInRoom),
    { figure: `on air alone: CPU, median of ${f.onAir.each.length}`, value: format.cpu(f.onAir.cpu) },
    { figure: '  each window', value: f.onAir.each.map(format.cpu).join(', ') },
    ...f.onAir.threads.map(({ name, cpu }) => ({ figure: `  of which ${name}`, value: format.cpu(cpu) })),
    { figure: `on air, wave hidden: CPU, median of ${f.onAir.eachCaptureOnly.length}`, value: format.cpu(f.onAir.captureOnly) },
    { figure: '  each window', value: f.onAir.eachCaptureOnly.map(format.cpu).join(', ') },
    { figure: 'the wave on air: median of the differences', value: format.cpu(f.onAir.wave) },
    { figure: `burst of ${f.burst.count}: last one shown after`, value: burstShown(f.burst) },
    // The page reports only tasks of 50 ms and more.
    { figure: `burst of ${f.burst.count}: longest task`, value: f.burst.longest ? format.ms(f.burst.longest) : 'none ≥ 50 ms' },
    { figure: `PSS after the burst${f.burst.shown ? '' : ' (still showing)'}`, value: format.mib(f.pssAfterBurst) },
    { figure: 'baseline bare Qt WebEngine: CPU', value: format.cpu(f.bareQt.cpu) },
    { figure: 'baseline bare Qt WebEngine: PSS', value: format.mib(f.bareQt.pss) },
    { figure: 'baseline chromium --app: CPU', value: format.cpu(f.chromium.cpu) },
    { figure: 'baseline chromium --app: PSS', value: format.mib(f.chromium.pss) },
  ];
}

// Each step measures into `figures`; `rows` turns them into the table. A new
// figure is a step (or a few lines in one) and a row.
const steps = [
  ['client, signed out', signedOut],
  ['client, signed in', signedIn],
  ['baselines', baselines],
];

async function main() {
  const world = {};
  const stop = () => stopWorld(world).finally(() => process.exit(130));
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
  try {
    await startWorld(world);
    const figures = {};
    for (const [name, step] of steps) {
      console.error(`… ${name}`);
      await step(world, figures);
    }
    console.log(`Whole process trees; CPU in % of one core over ${settings.idleSeconds} s windows, PSS at their end.\n`);
    console.log(renderTable(rows(figures), ['vs bare Qt', 'vs chromium --app']));
  } finally {
    await stopWorld(world);
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
