// Editing and deleting messages: edits and deletions arriving live change
// only their own message's node, the user's own messages (and, for a
// channel's owner, everyone's) offer to be edited or deleted, the composer's
// edit mode, and the confirmation before a deletion.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, music, games } from './lib/app-harness.mjs';

const suite = useSuite();

// A message record with an id, by `author`, `minute` minutes after 09:00 UTC.
const say = (id, author, text, minute = 0) => ({
  id, author, name: author === 'me' ? 'Яна' : 'Антон', text, time: `2026-03-02T09:${String(minute).padStart(2, '0')}:00Z`,
});

// Online in `room` (music: owned; games: not) with `messages` drawn.
async function inRoom(channel, messages) {
  const app = await suite.open();
  await app.online({ room: channel.id, rooms: [channel] });
  await app.showHistory(channel.id, messages);
  return app;
}

// Each message as shown: its text without the edit mark, the mark and its
// title, whether its author is shown, and the actions it offers.
const shown = (app) => app.page.locator('#history .message').evaluateAll((nodes) => nodes.map((node) => {
  const paragraph = node.querySelector('p');
  const mark = paragraph.querySelector('.edited');
  return {
    text: paragraph.firstChild?.textContent ?? '',
    edited: mark ? [mark.textContent, mark.title] : null,
    continued: node.classList.contains('continued'),
    actions: [...node.querySelectorAll('.message-actions button')].map((b) => b.textContent),
  };
}));

// Keeps the message nodes in the page, to tell later whether they are the same objects.
const keepNodes = (app) => app.page.evaluate(() => {
  window.__kept = [...document.querySelectorAll('#history .message')];
});

// For each node kept, whether it is still in the history.
const stillShown = (app) => app.page.evaluate(() => {
  const now = new Set(document.querySelectorAll('#history .message'));
  return window.__kept.map((node) => now.has(node));
});

test('an edit arriving live changes its message\'s text and marks it, with the time of the edit on hover; no other node is redrawn', async () => {
  const messages = [say('m1', 'f1', 'привет', 0), say('m2', 'f1', 'как дела', 1), say('m3', 'f1', 'ау', 2)];
  const app = await inRoom(games, messages);
  try {
    await keepNodes(app);
    await app.emit({ type: 'messageEdited', room: 'r2', message: { ...messages[1], text: 'как дела?', edited: '2026-03-02T09:07:30Z' } });
    await app.frame();
    const rows = await shown(app);
    assert.deepEqual(rows.map((r) => r.text), ['привет', 'как дела?', 'ау']);
    assert.deepEqual(rows.map((r) => r.edited?.[0] ?? null), [null, 'изменено', null]);
    assert.match(rows[1].edited[1], /2 марта 2026.*12:07:30/, 'the edit time, in the view\'s own format and time zone');
    assert.deepEqual(rows.map((r) => r.continued), [false, true, true], 'the edited message still goes on from the one before');
    assert.deepEqual(await stillShown(app), [true, false, true], 'only the edited message\'s node is new');

    // An edit for another room, or for a message not shown, changes nothing.
    await keepNodes(app);
    await app.emit({ type: 'messageEdited', room: 'r1', message: { ...messages[0], text: 'чужое', edited: '2026-03-02T09:08:00Z' } });
    await app.emit({ type: 'messageEdited', room: 'r2', message: { ...say('m9', 'f1', 'нет такого'), edited: '2026-03-02T09:08:00Z' } });
    await app.frame();
    assert.deepEqual(await stillShown(app), [true, true, true]);
    assert.equal((await shown(app))[0].text, 'привет');
  } finally {
    await app.close();
  }
});

test('history pages carry the edit mark; server text stays text', async () => {
  const app = await inRoom(games, [{ ...say('m1', 'f1', '<b>жирный</b>'), edited: '2026-03-02T09:05:00Z' }]);
  try {
    const [row] = await shown(app);
    assert.equal(row.text, '<b>жирный</b>');
    assert.equal(row.edited[0], 'изменено');
    assert.equal(await app.page.locator('#history .message b').count(), 0);
  } finally {
    await app.close();
  }
});

test('a deletion removes only its message, and the messages around it group anew', async () => {
  // Antón at 09:00 and 09:01, Vera at 09:02, Antón at 09:03: with Vera's
  // message gone, Antón's last one goes on from his second.
  const messages = [say('m1', 'f1', 'раз', 0), say('m2', 'f1', 'два', 1), { ...say('m3', 'f2', 'три', 2), name: 'Вера' }, say('m4', 'f1', 'четыре', 3)];
  const app = await inRoom(games, messages);
  try {
    assert.deepEqual((await shown(app)).map((r) => r.continued), [false, true, false, false]);
    await keepNodes(app);
    await app.emit({ type: 'messageDeleted', room: 'r2', id: 'm3' });
    await app.frame();
    const rows = await shown(app);
    assert.deepEqual(rows.map((r) => [r.text, r.continued]), [['раз', false], ['два', true], ['четыре', true]]);
    assert.deepEqual(await stillShown(app), [true, true, false, true]);
    assert.equal(await app.text('chat-total'), '3');

    // Another room's deletion, or an unknown id, leaves the history as it is.
    await app.emit({ type: 'messageDeleted', room: 'r1', id: 'm1' });
    await app.emit({ type: 'messageDeleted', room: 'r2', id: 'm9' });
    await app.emit({ type: 'messageDeleted', room: 'r2' });
    await app.frame();
    assert.deepEqual((await shown(app)).map((r) => r.text), ['раз', 'два', 'четыре']);
  } finally {
    await app.close();
  }
});

test('the user\'s own messages offer to be edited and deleted; a channel\'s owner may delete anyone\'s', async () => {
  const cases = [
    { channel: games, author: 'me', actions: ['Изменить', 'Удалить'] },
    { channel: games, author: 'f1', actions: [] },
    { channel: music, author: 'me', actions: ['Изменить', 'Удалить'] },
    { channel: music, author: 'f1', actions: ['Удалить'] },
  ];
  for (const c of cases) {
    const app = await inRoom(c.channel, [say('m1', c.author, 'текст')]);
    try {
      const [row] = await shown(app);
      assert.deepEqual(row.actions, c.actions, `${c.author} in ${c.channel.name}`);
      if (c.actions.length === 0) continue;
      // Out of sight until pointed at or reached by the keyboard.
      const group = app.page.locator('#history .message-actions');
      const opacity = () => group.evaluate((node) => getComputedStyle(node).opacity);
      assert.equal(await opacity(), '0');
      await app.page.locator('#history .message').hover();
      assert.equal(await opacity(), '1');
      await app.page.mouse.move(0, 0);
      await app.page.locator('#history .message-actions button').first().focus();
      assert.equal(await opacity(), '1', 'shown while focused');
    } finally {
      await app.close();
    }
  }
});

test('Up arrow in an empty composer edits the last own message; Escape gives the draft back; Enter saves the edit', async () => {
  const messages = [say('m1', 'me', 'первое', 0), say('m2', 'me', 'моё последнее', 1), say('m3', 'f1', 'чужое', 2)];
  const app = await inRoom(games, messages);
  const draft = app.page.locator('#draft');
  try {
    // Up arrow with text typed moves within the text, as always.
    await draft.fill('черновик');
    await draft.press('ArrowUp');
    assert.equal(await draft.inputValue(), 'черновик');
    assert.equal(await app.hidden('edit-bar'), true);

    // Escape ends an edit begun from the message's own button, and the draft comes back.
    await app.page.locator('#history .message').first().hover();
    await app.click('#history .message >> nth=0 >> text=Изменить');
    assert.equal(await draft.inputValue(), 'первое');
    assert.equal(await app.hidden('edit-bar'), false);
    await draft.press('Escape');
    assert.equal(await draft.inputValue(), 'черновик');
    assert.equal(await app.hidden('edit-bar'), true);

    await draft.fill('');
    await draft.press('ArrowUp');
    assert.equal(await draft.inputValue(), 'моё последнее');
    assert.match(await app.text('edit-bar'), /Изменение сообщения/);
    await draft.fill('моё последнее, исправленное');
    await draft.press('Enter');
    await app.tick();
    assert.deepEqual(await app.sentOf('editMessage'), [{ type: 'editMessage', room: 'r2', id: 'm2', text: 'моё последнее, исправленное' }]);
    assert.deepEqual(await app.sentOf('message'), [], 'an edit is not a new message');
    assert.equal(await draft.inputValue(), '', 'the empty draft is back');
    assert.equal(await app.hidden('edit-bar'), true);

    // Saving the text unchanged sends nothing.
    await draft.press('ArrowUp');
    await draft.press('Enter');
    await app.tick();
    assert.equal((await app.sentOf('editMessage')).length, 1);
    assert.equal(await app.hidden('edit-bar'), true);

    // Going to another room ends the edit; coming back finds the draft, not the edited text.
    await draft.press('ArrowUp');
    assert.equal(await app.hidden('edit-bar'), false);
    await app.state({ room: 'r1', rooms: [games, music] });
    assert.equal(await app.hidden('edit-bar'), true);
    assert.equal(await draft.inputValue(), '');
    await draft.press('Enter');
    await app.state({ room: 'r2', rooms: [games, music] });
    assert.equal(await draft.inputValue(), '');
    assert.equal((await app.sentOf('editMessage')).length, 1, 'the edit left behind is not sent');
  } finally {
    await app.close();
  }
});

test('deleting asks first: only confirming sends the deletion', async () => {
  const app = await inRoom(music, [say('m1', 'f1', 'чужое'), say('m2', 'me', 'моё', 1)]);
  const dialogOpen = () => app.page.locator('#delete-dialog').evaluate((d) => d.open);
  try {
    await app.page.locator('#history .message').first().hover();
    await app.click('#history .message >> nth=0 >> text=Удалить');
    assert.equal(await dialogOpen(), true);
    await app.click('#delete-dialog .close');
    assert.equal(await dialogOpen(), false);
    assert.deepEqual(await app.sentOf('deleteMessage'), [], 'closing the dialog deletes nothing');

    await app.page.locator('#history .message').first().hover();
    await app.click('#history .message >> nth=0 >> text=Удалить');
    await app.click('#delete-form button[type="submit"]');
    assert.deepEqual(await app.sentOf('deleteMessage'), [{ type: 'deleteMessage', room: 'r1', id: 'm1' }]);
    assert.equal(await dialogOpen(), false);
  } finally {
    await app.close();
  }
});
