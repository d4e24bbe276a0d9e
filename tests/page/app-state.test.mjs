// Snapshots, the return to the last channel and the message history.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, music, games, chatMessage as message } from './lib/app-harness.mjs';

const suite = useSuite();

const lastRoom = (app) => app.page.evaluate(() => localStorage.getItem('zemlor.lastRoom.acct'));

test('every snapshot replaces each list; absent lists count as empty', async () => {
  const app = await suite.open();
  try {
    await app.online({
      room: 'c1',
      rooms: [music],
      members: [{ id: 'me', name: 'Яна' }, { id: 'f1', name: 'Антон' }],
      call: { name: 'Звонок с Антоном', waiting: false },
      friends: [{ id: 'f1', name: 'Антон', email: 'anton@gmail.com', online: true }],
      requests: [{ id: 'p1', name: 'Пётр', email: 'petr@gmail.com' }],
      outgoing: ['olga@gmail.com'],
      incoming: [{ id: 'c2', name: 'Борис' }],
    });
    assert.equal(await app.text('room-name'), 'Звонок с Антоном');
    assert.equal(await app.text('request-count'), '1');
    assert.equal(await app.hidden('outgoing-section'), false);

    await app.emit({ type: 'state', rooms: [games], self: 'me', subject: 'acct', name: 'Яна', email: '' });
    assert.equal(await app.text('room-name'), 'Друзья');
    assert.equal(await app.page.locator('#rooms .room').count(), 1);
    assert.equal(await app.text('request-count'), '');
    assert.equal(await app.hidden('request-section'), true);
    assert.equal(await app.hidden('outgoing-section'), true);
    assert.equal(await app.page.locator('#incoming .ring').count(), 0);
    assert.equal(await app.text('friends'), 'Добавьте друга по e-mail, чтобы позвонить или пригласить в канал.');
    assert.equal(await app.text('people-count'), '0');
    assert.equal(await app.noticeText(), 'Звонок завершён', 'a call that ends shows a notice');
  } finally {
    await app.close();
  }
});

test('the return to the last channel is sent once per connection attempt', async () => {
  const app = await suite.open({ storage: { 'zemlor.lastRoom.acct': '"r2"' } });
  try {
    await app.online({ rooms: [music, games] });
    assert.deepEqual(await app.sentOf('join'), [{ type: 'join', room: 'r2' }]);
    assert.equal(await lastRoom(app), '"r2"', 'the entry stays while the return is in flight');

    await app.state({ rooms: [music, games] });
    assert.equal((await app.sentOf('join')).length, 1, 'a second snapshot does not retry');
    assert.equal(await lastRoom(app), '""');

    await app.state({ room: 'r2', rooms: [music, games] });
    assert.equal(await lastRoom(app), '"r2"');

    await app.emit({ type: 'offline' });
    await app.tick(1000);
    await app.online({ rooms: [music, games] });
    assert.equal((await app.sentOf('join')).length, 2, 'a new attempt returns again');
  } finally {
    await app.close();
  }
});

test('no return to a channel the user no longer has', async () => {
  const app = await suite.open({ storage: { 'zemlor.lastRoom.acct': '"gone"' } });
  try {
    await app.online({ rooms: [music] });
    assert.deepEqual(await app.sentOf('join'), []);
    assert.equal(await lastRoom(app), '""');
  } finally {
    await app.close();
  }
});

test('a snapshot during a call never writes the last room', async () => {
  const app = await suite.open({ storage: { 'zemlor.lastRoom.acct': '"r1"' } });
  try {
    await app.online({ room: 'r1', rooms: [music] });
    await app.state({ room: 'c1', rooms: [music], call: { name: 'Звонок', waiting: true }, members: [{ id: 'me', name: 'Яна' }] });
    await app.state({ room: 'c1', rooms: [music], call: { name: 'Звонок', waiting: false } });
    assert.equal(await lastRoom(app), '"r1"');
  } finally {
    await app.close();
  }
});


test('history: other rooms are ignored, the 101st message drops the oldest, times are Russian', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [music, games] });
    await app.emit({ type: 'history', room: 'r2', messages: [message(0)] });
    await app.emit({ type: 'message', room: 'r2', message: message(0) });
    await app.frame();
    assert.equal(await app.text('chat-total'), '0');
    assert.equal(await app.page.locator('#history .empty').count(), 1);

    const hundred = Array.from({ length: 100 }, (_, i) => message(i + 1));
    await app.emit({ type: 'history', room: 'r1', messages: hundred });
    await app.historyDrawn();
    assert.equal(await app.text('chat-total'), '100');
    await app.emit({ type: 'message', room: 'r1', message: message(101) });
    await app.frame();
    assert.equal(await app.text('chat-total'), '100');
    const texts = await app.page.locator('#history .message p').allTextContents();
    assert.equal(texts[0], 'сообщение 2');
    assert.equal(texts.at(-1), 'сообщение 101');

    const time = app.page.locator('#history time').first();
    assert.equal(await time.textContent(), '09:05');
    assert.equal(await time.getAttribute('datetime'), '2026-03-02T06:05:00Z');
    assert.match(await time.getAttribute('title'), /2026/);

    await app.emit({ type: 'history', room: 'r1' });
    await app.frame();
    assert.equal(await app.text('chat-total'), '0');
  } finally {
    await app.close();
  }
});

test('a new message follows the end within 59 px, not from 60 px, unless the user wrote it', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [music] });
    await app.showHistory('r1', Array.from({ length: 40 }, (_, i) => message(i)));
    // Set again once the browser has drawn the view at the first position:
    // the messages that came into sight may have taken another height.
    const scrollTo = async (gap) => {
      const set = () => app.page.evaluate((g) => {
        const h = document.getElementById('history');
        h.scrollTop = h.scrollHeight - h.clientHeight - g;
        return h.scrollHeight - h.clientHeight - h.scrollTop;
      }, gap);
      await set();
      await app.rendered();
      return set();
    };

    for (const [distance, author, follows] of [
      [60, 'f1', false],
      [59, 'f1', true],
      [300, 'me', true],
    ]) {
      assert.equal(await scrollTo(distance), distance);
      await app.emit({ type: 'message', room: 'r1', message: message(distance, author) });
      await app.frame();
      const after = await app.historyGap();
      if (follows) assert.ok(after < 1, `${distance} px from the end by ${author}: follows`);
      else assert.ok(after > distance, `${distance} px from the end by ${author}: stays`);
    }
  } finally {
    await app.close();
  }
});

test('following the end lands on the end however tall the new messages are', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [music] });
    await app.showHistory('r1', Array.from({ length: 100 }, (_, i) => message(i)));
    assert.ok(await app.historyGap() < 1, 'the history opens at its end');
    // Many lines each, far taller than a one-line message.
    const tall = (n) => ({ ...message(n), text: Array.from({ length: 12 }, (_, line) => `строка ${line}`).join('\n') });
    for (const n of [200, 201, 202]) {
      await app.emit({ type: 'message', room: 'r1', message: tall(n) });
      await app.frame();
      await app.frame();
      assert.ok(await app.historyGap() < 1, `after tall message ${n}: ${await app.historyGap()} px from the end`);
    }
  } finally {
    await app.close();
  }
});

test('a second notice replaces the first and stays 6000 ms from its own arrival', async () => {
  const app = await suite.open();
  try {
    await app.online({});
    await app.emit({ type: 'error', command: 'friend', text: 'Первая' });
    await app.tick(3000);
    await app.emit({ type: 'error', command: 'friend', text: 'Вторая' });
    await app.tick(5999);
    assert.equal(await app.noticeText(), 'Вторая');
    await app.tick(1);
    assert.equal(await app.noticeText(), null);
    assert.deepEqual(await app.sent(), [], 'an error for another command sends nothing');
  } finally {
    await app.close();
  }
});
