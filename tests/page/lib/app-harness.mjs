// Loads the real page with the fake bridge of fixtures/app/bridge.js in a real
// Chromium, with the page's timers on Playwright's paused clock.
import path from 'node:path';
import { before, after } from 'node:test';
import { fileURLToPath } from 'node:url';
import { serve, launch, frontendDir } from './browser.mjs';
import { BUILDS_PER_FRAME } from '../../../frontend/src/history.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const bridgeScript = path.join(here, '../fixtures/app/bridge.js');

// A fixed start so message times render the same everywhere.
export const START = new Date('2026-03-02T09:00:00Z');

// Longer than one animation frame of the page's clock.
const FRAME_MS = 20;

// Frames enough for the history view to draw a full history of 100.
const HISTORY_FRAMES = Math.ceil(100 / BUILDS_PER_FRAME);

// Starts one server and one browser for a test file.
export async function startSuite() {
  const server = await serve({ '/': frontendDir });
  const browser = await launch();
  return {
    server,
    browser,
    open: (options) => openApp(browser, server.origin, options),
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

// Gives the calling test file one server and one browser, started before its
// first test and closed after its last.
export function useSuite() {
  let suite;
  before(async () => {
    suite = await startSuite();
  });
  after(async () => {
    await suite?.close();
  });
  return { open: (options) => suite.open(options) };
}

// A chat message record numbered n, by `author`.
export const chatMessage = (n, author = 'f1') => ({ author, name: 'Антон', text: `сообщение ${n}`, time: '2026-03-02T06:05:00Z' });

// Sample channels the test files share.
export const music = { id: 'r1', name: 'Музыка', count: 2, owner: true, access: [] };
export const games = { id: 'r2', name: 'Игры', count: 1, owner: false, access: [] };

// options: bridge (false: no bridge), hasSession (default true), server (what
// Server answers; default a local server without invitation), desktop (what
// Desktop answers; without it the bridge has no Desktop), auto rules per
// method ({ ok, value }), storage (key -> raw text), devices (replaces
// enumerateDevices).
export async function openApp(browser, origin, options = {}) {
  const context = await browser.newContext({ locale: 'ru-RU', timezoneId: 'Europe/Moscow' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));

  const auto = { Send: { ok: true }, Logout: { ok: true }, ...(options.auto ?? {}) };
  if (!('HasSession' in auto)) auto.HasSession = { ok: true, value: options.hasSession ?? true };
  if (!('Server' in auto)) auto.Server = { ok: true, value: options.server ?? { host: '127.0.0.1', invitation: false } };
  if (options.desktop && !('Desktop' in auto)) auto.Desktop = { ok: true, value: options.desktop };
  const bridgeOptions = { bridge: options.bridge, auto, storage: options.storage, devices: options.devices, desktop: Boolean(options.desktop) };
  await page.addInitScript((value) => {
    window.__bridgeOptions = value;
  }, bridgeOptions);
  await page.addInitScript({ path: bridgeScript });

  await page.clock.install({ time: START });
  await page.clock.pauseAt(START.getTime() + 1000);
  // Module scripts run before "load", so start-up is done when goto returns.
  await page.goto(origin + '/index.html', { timeout: 10000 });

  const app = new AppPage(page, context, errors);
  await app.tick();
  return app;
}

export class AppPage {
  constructor(page, context, errors) {
    this.page = page;
    this.context = context;
    this.errors = errors;
  }

  // Lets deferred handlers (safely) and due timers run.
  async tick(ms = 1) {
    await this.page.clock.runFor(ms);
  }

  // Lets the next animation frame run: the history view updates once a frame.
  async frame() {
    await this.tick(FRAME_MS);
  }

  // Lets the history view finish drawing, however long the list it was given.
  async historyDrawn() {
    await this.tick(FRAME_MS * HISTORY_FRAMES);
  }

  // Shows `messages` as the current room's history, drawn.
  async showHistory(room, messages) {
    await this.emit({ type: 'history', room, messages });
    await this.historyDrawn();
  }

  // Waits for two rendering updates of the browser's own. The page's clock
  // holds its animation frames, but the browser still lays out, and decides
  // which messages it draws at their real height, in frames of its own.
  async rendered() {
    await this.page.evaluate(async () => {
      for (let i = 0; i < 2; i++) {
        await new Promise((resolve) => {
          const observer = new ResizeObserver(() => {
            observer.disconnect();
            resolve();
          });
          observer.observe(document.body);
        });
      }
    });
  }

  // How far the history view is scrolled up from its end, in pixels.
  historyGap() {
    return this.page.evaluate(() => {
      const h = document.getElementById('history');
      return h.scrollHeight - h.clientHeight - h.scrollTop;
    });
  }

  async calls(method) {
    const all = await this.page.evaluate(() => window.__bridge.calls());
    return method ? all.filter((c) => c.method === method) : all;
  }

  // Every command handed to Send, parsed.
  async sent() {
    return (await this.calls('Send')).map((c) => JSON.parse(c.args[1]));
  }

  async sentOf(type) {
    return (await this.sent()).filter((c) => c.type === type);
  }

  // Settles the oldest pending call of the method.
  async settle(method, ok, value) {
    const pending = (await this.calls(method)).find((c) => !c.settled);
    if (!pending) throw new Error(`no pending ${method} call`);
    await this.page.evaluate(([id, ok, value]) => window.__bridge.settle(id, ok, value), [pending.id, ok, value]);
    await this.tick(0);
    return pending;
  }

  async setAuto(method, rule) {
    await this.page.evaluate(([m, r]) => {
      if (r) window.__bridge.auto[m] = r;
      else delete window.__bridge.auto[m];
    }, [method, rule]);
  }

  async session() {
    const connects = await this.calls('Connect');
    return connects.at(-1)?.args[0] ?? '';
  }

  // Emits an event on "zemlor" tagged with the latest attempt's session id.
  async emit(event, session) {
    const id = session ?? (await this.session());
    await this.page.evaluate(([s, e]) => window.__bridge.emit('zemlor', s, e), [id, event]);
    await this.tick(0);
  }

  async state(fields = {}) {
    await this.emit(snapshot(fields));
  }

  // Signed in, connected and online with the given snapshot.
  async online(fields = {}) {
    await this.settle('Connect', true);
    await this.state(fields);
  }

  text(id) {
    return this.page.locator('#' + id).textContent();
  }

  async hidden(id) {
    return this.page.evaluate((i) => document.getElementById(i).hidden, id);
  }

  async disabled(id) {
    return this.page.evaluate((i) => document.getElementById(i).disabled, id);
  }

  async noticeText() {
    return this.page.evaluate(() => {
      const bar = document.getElementById('notice');
      return bar.hidden ? null : bar.textContent;
    });
  }

  async dialogError(id) {
    return this.page.evaluate((i) => document.querySelector(`#${i} .dialog-error`)?.textContent ?? null, id);
  }

  // Presses a control through the page, then lets its deferred handler run.
  async click(selector) {
    await this.page.locator(selector).click();
    await this.tick();
  }

  // Waits, in real time and bounded, for a page condition that depends on the
  // platform (a microphone capture), not on the page's clock.
  async until(predicate, arg, what = 'condition') {
    for (let i = 0; i < 100; i++) {
      await this.tick(0);
      if (await this.page.evaluate(predicate, arg)) return;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error(`timed out waiting for ${what}`);
  }

  // Closes the page; an uncaught page error fails the test that made it.
  async close() {
    await this.context.close();
    if (this.errors.length) throw new Error('page error: ' + this.errors.map((e) => e.message).join('; '));
  }
}

export function snapshot(fields = {}) {
  return {
    type: 'state',
    room: '',
    rooms: [],
    members: [],
    self: 'me',
    subject: 'acct',
    friends: [],
    requests: [],
    outgoing: [],
    incoming: [],
    name: 'Яна',
    email: 'yana@gmail.com',
    ...fields,
  };
}

// A stand-in for the host's notification presenter, and the window's focus.
export const standInNotifications = (app, permission, focused) => app.page.evaluate(([p, f]) => {
  window.__notifications = [];
  window.__asked = 0;
  document.hasFocus = () => f;
  window.Notification = class {
    static permission = p;

    static async requestPermission() {
      window.__asked += 1;
      window.Notification.permission = 'granted';
      return 'granted';
    }

    constructor(title, options) {
      Object.assign(this, { title, body: options?.body, silent: options?.silent, closed: false });
      window.__notifications.push(this);
    }

    close() {
      this.closed = true;
    }
  };
}, [permission, focused]);

export const notifications = (app) => app.page.evaluate(() => window.__notifications.map(({ title, body, silent, closed }) => ({ title, ...(body === undefined ? {} : { body }), silent, closed })));

// Opens the settings, makes the change, saves, and waits for the dialog to close.
export async function saveSettings(app, change) {
  await app.click('#settings');
  await change();
  await app.click('#prefs-form button[type=submit]');
  await app.until(() => !document.getElementById('prefs').open, null, 'settings saved');
}
