// Views under load: a burst of messages becomes one history update per frame
// that appends and trims nodes, and snapshots replace only the rows whose
// records changed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, music, games, chatMessage as message } from './lib/app-harness.mjs';
import { BUILDS_PER_FRAME, NEAR_END_CLASS, NEAR_END_COUNT } from '../../frontend/src/history.js';

const suite = useSuite();

// Records in the page which nodes enter and leave the watched containers, and
// how often the history's layout is read.
function watch(app, ids) {
  return app.page.evaluate((containers) => {
    const log = { added: {}, removed: {}, layoutReads: 0 };
    for (const id of containers) {
      log.added[id] = 0;
      log.removed[id] = 0;
      new MutationObserver((records) => {
        for (const r of records) {
          log.added[id] += r.addedNodes.length;
          log.removed[id] += r.removedNodes.length;
        }
      }).observe(document.getElementById(id), { childList: true });
    }
    const history = document.getElementById('history');
    for (const name of ['scrollHeight', 'clientHeight', 'scrollTop']) {
      const native = Object.getOwnPropertyDescriptor(Element.prototype, name);
      Object.defineProperty(history, name, {
        get() { log.layoutReads += 1; return native.get.call(this); },
        set(value) { native.set.call(this, value); },
        configurable: true,
      });
    }
    window.__log = log;
  }, ids);
}

const log = (app) => app.page.evaluate(() => {
  const copy = structuredClone(window.__log);
  for (const counts of [window.__log.added, window.__log.removed]) for (const id in counts) counts[id] = 0;
  window.__log.layoutReads = 0;
  return copy;
});

// Emits many events within one turn, as a burst from the host does.
function burst(app, events) {
  return app.page.evaluate(async (list) => {
    const connects = window.__bridge.calls().filter((c) => c.method === 'Connect');
    const session = connects.at(-1).args[0];
    for (const event of list) window.__bridge.emit('zemlor', session, event);
  }, events);
}

const shownTexts = (app) => app.page.locator('#history .message p').allTextContents();

// The texts of the history's messages that carry the near-end mark.
const markedTexts = (app) => app.page.locator(`#history .message.${NEAR_END_CLASS} p`).allTextContents();

test('a burst of messages is drawn newest first, a frame at a time: trimmed to the last 100, one layout measure per frame, end followed', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [music] });
    await app.showHistory('r1', Array.from({ length: 100 }, (_, i) => message(i)));
    await watch(app, ['history']);

    await burst(app, Array.from({ length: 250 }, (_, i) => ({ type: 'message', room: 'r1', message: message(100 + i) })));
    assert.deepEqual((await log(app)).added.history, 0, 'nothing is drawn before the next frame');
    await app.frame();
    // The first frame shows the end of the burst.
    let texts = await shownTexts(app);
    assert.equal(texts.at(-1), 'сообщение 349');
    assert.ok(texts.length < 100, `the rest follows on later frames (${texts.length} shown)`);
    const first = await log(app);
    const updates = Math.ceil(texts.length / BUILDS_PER_FRAME);
    assert.ok(first.layoutReads <= 4 * updates,
      `the layout is measured once per update, not per message (${first.layoutReads} reads in ${updates} updates)`);
    assert.equal(await app.text('chat-total'), '100');
    assert.ok(await app.historyGap() < 1, 'the view was at its end and follows');

    await app.historyDrawn();
    texts = await shownTexts(app);
    assert.equal(texts.length, 100);
    assert.deepEqual([texts[0], texts.at(-1)], ['сообщение 250', 'сообщение 349']);
    assert.ok(await app.historyGap() < 1, 'the end is still followed');
    const rest = await log(app);
    assert.deepEqual([first.added.history + rest.added.history, first.removed.history + rest.removed.history], [100, 100],
      'only the last 100 of the burst are ever built');

    // Later messages move the mark that keeps the newest at their real size.
    for (let n = 350; n < 355; n++) {
      await burst(app, [{ type: 'message', room: 'r1', message: message(n) }]);
      await app.frame();
    }
    assert.deepEqual(await markedTexts(app), (await shownTexts(app)).slice(-NEAR_END_COUNT),
      'exactly the newest messages are marked, none left over from earlier updates');
  } finally {
    await app.close();
  }
});

test('one message appends one node and drops the oldest; the other nodes stay', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [music] });
    await app.showHistory('r1', Array.from({ length: 100 }, (_, i) => message(i)));
    await app.page.evaluate(() => { window.__kept = [...document.querySelectorAll('#history .message')].slice(1); });
    await watch(app, ['history']);

    await app.emit({ type: 'message', room: 'r1', message: message(100) });
    await app.frame();
    const { added, removed } = await log(app);
    assert.deepEqual([added.history, removed.history], [1, 1]);
    const same = await app.page.evaluate(() => {
      const now = [...document.querySelectorAll('#history .message')];
      return window.__kept.every((node, i) => now[i] === node);
    });
    assert.equal(same, true);
    assert.deepEqual((await shownTexts(app)).slice(-2), ['сообщение 99', 'сообщение 100']);

    // A history event in the same frame as messages shows the replaced list at its end.
    await burst(app, [
      { type: 'message', room: 'r1', message: message(101) },
      { type: 'history', room: 'r1', messages: [message(7)] },
      { type: 'message', room: 'r1', message: message(8) },
    ]);
    await app.frame();
    assert.deepEqual(await shownTexts(app), ['сообщение 7', 'сообщение 8']);
    assert.equal(await app.text('chat-total'), '2');
  } finally {
    await app.close();
  }
});

test('a snapshot replaces only the rows whose records changed', async () => {
  const app = await suite.open();
  const friend = (id, online) => ({ id, name: `Друг ${id}`, email: `${id}@gmail.com`, online });
  const base = {
    room: 'r1',
    rooms: [music, games],
    members: [{ id: 'me', name: 'Яна' }, { id: 'f1', name: 'Антон' }, { id: 'f2', name: 'Борис' }],
    friends: [friend('f1', true), friend('f2', false), friend('f3', true)],
    requests: [{ id: 'p1', name: 'Пётр', email: 'p1@gmail.com' }],
    outgoing: ['x@gmail.com'],
    incoming: [{ id: 'c1', name: 'Звонок 1' }],
  };
  const lists = ['rooms', 'members', 'friends', 'requests', 'outgoing', 'incoming'];
  try {
    await app.online(base);
    await watch(app, lists);

    // The same snapshot again touches nothing.
    await app.state(base);
    const unchanged = await log(app);
    for (const id of lists) assert.deepEqual([id, unchanged.added[id], unchanged.removed[id]], [id, 0, 0]);

    // One count, one member, one friend and one more ringing call change.
    await app.state({
      ...base,
      rooms: [music, { ...games, count: 5 }],
      members: [{ id: 'me', name: 'Яна' }, { id: 'f1', name: 'Антон', voice: 'v1' }, { id: 'f2', name: 'Борис' }],
      friends: [friend('f1', true), friend('f2', true), friend('f3', true)],
      incoming: [{ id: 'c1', name: 'Звонок 1' }, { id: 'c2', name: 'Звонок 2' }],
    });
    const changed = await log(app);
    assert.deepEqual(
      Object.fromEntries(lists.map((id) => [id, [changed.added[id], changed.removed[id]]])),
      { rooms: [1, 1], members: [1, 1], friends: [1, 1], requests: [0, 0], outgoing: [0, 0], incoming: [1, 0] },
    );
    assert.equal(await app.page.locator('#rooms .room').nth(1).locator('.number').textContent(), '5');
    assert.equal(await app.page.locator('#friends .social-row button').nth(1).isDisabled(), false);

    // Going offline disables every button, so each row with one is redrawn.
    await app.emit({ type: 'offline' });
    assert.equal(await app.page.locator('#rooms .room:not([disabled])').count(), 0);
    assert.equal(await app.page.locator('#friends button:not([disabled])').count(), 0);
  } finally {
    await app.close();
  }
});

test('messages of one author within five minutes go under one name; a new first message shows its author again', async () => {
  const say = (author, time, text) => ({ author, name: author === 'f1' ? 'Антон' : 'Вера', text, time });
  const cases = [
    { message: say('f1', '2026-03-02T09:00:00Z', 'первое'), continued: false },
    { message: say('f1', '2026-03-02T09:04:59Z', 'через пять минут без секунды'), continued: true },
    { message: say('f1', '2026-03-02T09:10:00Z', 'через пять с лишним'), continued: false },
    { message: say('f2', '2026-03-02T09:10:00Z', 'другой автор'), continued: false },
    { message: say('f1', '2026-03-02T09:10:30Z', 'снова первый автор'), continued: false },
    { message: say('f1', 'не время', 'время не прочесть'), continued: false },
    { message: say('f1', '2026-03-02T09:11:00Z', 'после нечитаемого времени'), continued: false },
  ];
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [music] });
    await app.showHistory('r1', cases.map((c) => c.message));
    const grouped = () => app.page.locator('#history .message').evaluateAll((nodes) => nodes.map((node) => ({
      text: node.querySelector('p').textContent,
      continued: node.classList.contains('continued'),
      authorShown: node.querySelector('header strong').offsetParent !== null,
    })));
    assert.deepEqual(await grouped(), cases.map((c) => ({ text: c.message.text, continued: c.continued, authorShown: !c.continued })));

    // A grouped message's time shows beside it while it is pointed at.
    const continued = app.page.locator('#history .message.continued');
    const continuedTime = continued.locator('time');
    assert.equal(await continuedTime.isVisible(), false);
    await continued.hover();
    assert.equal(await continuedTime.textContent(), '12:04');
    assert.equal(await continuedTime.isVisible(), true);
    const [message, time] = [await continued.boundingBox(), await continuedTime.boundingBox()];
    assert.ok(time.y >= message.y && time.y + time.height <= message.y + message.height, 'the time is on its message line');

    // The oldest goes: the one that went on from it is now first, under its name.
    await app.showHistory('r1', cases.slice(1).map((c) => c.message));
    assert.deepEqual((await grouped())[0], { text: cases[1].message.text, continued: false, authorShown: true });
  } finally {
    await app.close();
  }
});
