// Reading back: older pages of a channel asked for near the top of the
// history, put in above without moving what the reader looks at, up to the
// channel's start; and the model's rules for which answers it takes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Model, LOADED_HISTORY_LENGTH } from '../../frontend/src/model.js';
import { useSuite, music, games } from './lib/app-harness.mjs';

const suite = useSuite();

// Message n of the channel, with the id the server gives it.
const numbered = (n, author = 'f1') => ({
  id: `m${n}`, author, name: 'Антон', text: `сообщение ${n}`, time: new Date(Date.UTC(2026, 2, 2, 6, 0, n)).toISOString(),
});
const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => numbered(from + i));

// Scrolls the history to its top, as the reader does, or to its end.
const scrollTo = (app, where) => app.page.evaluate((top) => {
  const h = document.getElementById('history');
  h.scrollTop = top ? 0 : h.scrollHeight;
  // Observers are told after the browser's next rendering, in the order they
  // were made: once this later one is told, so is the page's.
  return new Promise((resolve) => {
    const told = new IntersectionObserver(() => {
      told.disconnect();
      resolve();
    }, { root: h });
    told.observe(h.firstElementChild);
  });
}, where === 'top');
const scrollToTop = (app) => scrollTo(app, 'top');

// Where message n is on the screen, in pixels from the window's top.
const screenTop = (app, n) => app.page.evaluate((text) => {
  const node = [...document.querySelectorAll('#history .message')].find((m) => m.querySelector('p').textContent === text);
  return node.getBoundingClientRect().top;
}, `сообщение ${n}`);

const head = (app) => app.page.evaluate(() => document.querySelector('#history .history-head')?.textContent);

test('the top of the history brings the older page above, the reading position kept, up to the start', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [music] });
    await app.showHistory('r1', range(101, 200));
    assert.equal(await head(app), '', 'a full latest page says nothing of the start');

    await scrollToTop(app);
    await app.frame();
    assert.deepEqual(await app.sentOf('history'), [{ type: 'history', room: 'r1', before: 'm101' }]);
    assert.equal(await head(app), 'Загрузка…');
    await scrollToTop(app);
    assert.equal((await app.sentOf('history')).length, 1, 'one page asked at a time');
    const position = await screenTop(app, 101);

    await app.emit({ type: 'history', room: 'r1', before: 'm101', messages: range(51, 100) });
    await app.historyDrawn();
    assert.equal(await app.text('chat-total'), '150');
    assert.ok(Math.abs(await screenTop(app, 101) - position) < 1, 'the message read stays where it was');
    assert.equal(await head(app), '');

    await app.emit({ type: 'message', room: 'r1', message: numbered(201) });
    await app.frame();
    assert.equal(await app.text('chat-total'), '151', 'a live message keeps the pages read back');

    await scrollToTop(app);
    await app.emit({ type: 'history', room: 'r1', before: 'm51', messages: range(1, 50).slice(20) });
    await app.historyDrawn();
    assert.equal(await head(app), 'Это начало канала');
    await scrollToTop(app);
    assert.deepEqual((await app.sentOf('history')).map((c) => c.before), ['m101', 'm51'], 'nothing asked past the start');
  } finally {
    await app.close();
  }
});

test('a tall window opening a channel asks for nothing older while the latest page is still being drawn', async () => {
  const app = await suite.open();
  try {
    await app.page.setViewportSize({ width: 1200, height: 1600 });
    await app.online({ room: 'r1', rooms: [music] });
    await app.emit({ type: 'history', room: 'r1', messages: range(101, 200) });
    for (let frame = 0; frame < 10; frame++) {
      await app.frame();
      await scrollTo(app, 'end');
    }
    assert.equal(await app.text('chat-total'), '100');
    assert.deepEqual(await app.sentOf('history'), []);
  } finally {
    await app.close();
  }
});

test('a short channel opens at its start; a refused page can be asked again', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [music] });
    await app.showHistory('r1', range(1, 3));
    assert.equal(await head(app), 'Это начало канала');
    await app.showHistory('r1', []);
    assert.equal(await head(app), undefined, 'an empty channel shows its empty view only');

    await app.showHistory('r1', range(101, 200));
    await scrollToTop(app);
    await app.frame();
    await app.emit({ type: 'error', command: 'history', text: 'Слишком много запросов' });
    await app.frame();
    assert.equal(await head(app), '');
    await scrollToTop(app);
    assert.deepEqual((await app.sentOf('history')).map((c) => c.before), ['m101'], 'not asked again at once');
    await scrollTo(app, 'end');
    await scrollToTop(app);
    assert.deepEqual((await app.sentOf('history')).map((c) => c.before), ['m101', 'm101'], 'asked again back at the top');
  } finally {
    await app.close();
  }
});

// The model alone: which older pages it takes, and how long the list grows.
function modelWithHistory(messages) {
  const model = new Model({});
  model.apply({ type: 'state', room: 'r1', rooms: [music, games], self: 'me', subject: 'acct' });
  model.apply({ type: 'history', room: 'r1', messages });
  return model;
}

test('older pages are taken only as asked, without repeats, up to the loaded limit', () => {
  const cases = [
    // [what happens, answer's room, answer's before, older messages, total after, start reached]
    ['the page asked for', 'r1', 'm901', range(851, 900), 150, false],
    ['a short page reaches the start', 'r1', 'm901', range(880, 900), 121, true],
    ['messages already held are not repeated', 'r1', 'm901', range(880, 910), 121, true],
    ['another channel\'s page', 'r2', 'm901', range(851, 900), 100, false],
    ['an answer to another question', 'r1', 'm950', range(851, 900), 100, false],
  ];
  for (const [what, room, before, older, total, start] of cases) {
    const model = modelWithHistory(range(901, 1000));
    assert.equal(model.askOlder(), 'm901', what);
    assert.equal(model.askOlder(), '', `${what}: one at a time`);
    model.apply({ type: 'history', room, before, messages: older });
    assert.equal(model.messages.length, total, what);
    assert.equal(model.historyStart, start, what);
    assert.equal(model.unread.size, 0, `${what}: no unread count from older pages`);
  }

  const model = modelWithHistory(range(2001, 2100));
  for (let next = 2001; model.messages.length < LOADED_HISTORY_LENGTH; next -= 50) {
    assert.equal(model.askOlder(), `m${next}`);
    model.apply({ type: 'history', room: 'r1', before: `m${next}`, messages: range(next - 50, next - 1) });
  }
  assert.equal(model.askOlder(), '', 'nothing asked past the loaded limit');
  model.apply({ type: 'message', room: 'r1', message: numbered(2101) });
  assert.equal(model.messages.length, LOADED_HISTORY_LENGTH);
  assert.equal(model.messages.at(-1).id, 'm2101');
});
