// Unread marks: messages in the channels not in view are counted on their
// entries and in the window's title, and after a restart the count comes from
// the latest history of each channel with messages newer than those seen there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, music, games } from './lib/app-harness.mjs';

const suite = useSuite();

const at = (minute) => `2026-03-02T09:${String(minute).padStart(2, '0')}:00Z`;
const said = (author, minute, text = 'привет') => ({ author, name: author === 'me' ? 'Яна' : 'Антон', text, time: at(minute) });

// The unread badge of each room entry ('' for none), and the window's title.
const marks = (app) => app.page.evaluate(() => ({
  rooms: [...document.querySelectorAll('#rooms .room')].map((b) => (b.classList.contains('unread') ? b.querySelector('.unread-count').textContent : '')),
  title: document.title,
}));

test('messages in another channel are counted on its entry and in the title, never one\'s own, and opening it clears them', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [music, games] });
    await app.showHistory('r1', [said('f1', 1)]);
    const steps = [
      { what: 'a message in the channel in view', event: { type: 'message', room: 'r1', message: said('f1', 2) }, rooms: ['', ''], title: 'Zemlor' },
      { what: 'one in the other channel', event: { type: 'message', room: 'r2', message: said('f1', 3) }, rooms: ['', '1'], title: '(1) Zemlor' },
      { what: 'one\'s own there', event: { type: 'message', room: 'r2', message: said('me', 4) }, rooms: ['', '1'], title: '(1) Zemlor' },
      { what: 'one in a channel the account does not have', event: { type: 'message', room: 'r7', message: said('f1', 4) }, rooms: ['', '1'], title: '(1) Zemlor' },
    ];
    for (const step of steps) {
      await app.emit(step.event);
      assert.deepEqual(await marks(app), { rooms: step.rooms, title: step.title }, step.what);
    }
    for (let i = 0; i < 99; i++) await app.emit({ type: 'message', room: 'r2', message: said('f1', 5) });
    assert.deepEqual(await marks(app), { rooms: ['', '99+'], title: '(100) Zemlor' }, 'above 99 the entry reads 99+');

    await app.state({ room: 'r2', rooms: [music, games] });
    assert.deepEqual(await marks(app), { rooms: ['', ''], title: 'Zemlor' }, 'opening the channel');
  } finally {
    await app.close();
  }
});

test('after a restart each channel with newer messages is counted from its latest history; a channel seen first is not', async () => {
  const storage = { 'zemlor.seen.acct': JSON.stringify({ r1: at(10), r2: at(10) }) };
  const app = await suite.open({ storage });
  try {
    const channels = [
      { ...music, last: at(10) },                    // nothing new
      { ...games, last: at(30) },                    // newer messages
      { id: 'r3', name: 'Новости', count: 0, owner: false, access: [], last: at(40) },  // never seen here
    ];
    await app.online({ rooms: channels });
    assert.deepEqual(await app.sentOf('history'), [{ type: 'history', room: 'r2' }]);
    await app.emit({ type: 'history', room: 'r2', messages: [said('f1', 5), said('f1', 10), said('f1', 20), said('me', 25), said('f1', 30)] });
    assert.deepEqual(await marks(app), { rooms: ['', '2', ''], title: '(2) Zemlor' });

    // Opening it marks its newest message seen, and storage keeps that (and the first sight of r3).
    await app.state({ room: 'r2', rooms: channels });
    await app.emit({ type: 'history', room: 'r2', messages: [said('f1', 30)] });
    await app.tick(1000);
    const seen = await app.page.evaluate(() => JSON.parse(localStorage.getItem('zemlor.seen.acct')));
    assert.deepEqual(seen, { r1: at(10), r2: at(30), r3: at(40) });
  } finally {
    await app.close();
  }
});

test('the people in a channel read apart from its unread count: a person beside the number, the number told in words', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [music, { ...games, count: 0 }] });
    await app.emit({ type: 'message', room: 'r2', message: said('f1', 3) });
    await app.emit({ type: 'message', room: 'r2', message: said('f1', 4) });
    const entries = await app.page.evaluate(() => [...document.querySelectorAll('#rooms .room')].map((b) => {
      const people = b.querySelector('.number');
      return {
        people: [people.textContent, people.title, people.querySelector('svg.icon') !== null],
        unread: b.querySelector('.unread-count')?.textContent ?? '',
        unreadHasIcon: b.querySelector('.unread-count svg') !== null,
      };
    }));
    assert.deepEqual(entries, [
      { people: ['2', '2 в канале', true], unread: '', unreadHasIcon: false },
      { people: ['0', 'В канале никого', true], unread: '2', unreadHasIcon: false },
    ]);
  } finally {
    await app.close();
  }
});
