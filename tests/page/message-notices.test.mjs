// Message notifications: when one is shown, what it says, a burst told once
// per channel, the setting, and a click that opens the channel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, music, games, saveSettings, standInNotifications, notifications } from './lib/app-harness.mjs';

const suite = useSuite();

const said = (author, text) => ({ author, name: author === 'me' ? 'Яна' : 'Антон <b>', text, time: '2026-03-02T09:00:00Z' });

test('a message notifies when it is in another channel or the window is not focused, never one\'s own', async () => {
  const long = 'д'.repeat(99) + '🙂' + 'хвост';
  const cases = [
    { what: 'the channel in view, focused', focused: true, room: 'r1', message: said('f1', 'привет'), shown: [] },
    { what: 'the channel in view, not focused', focused: false, room: 'r1', message: said('f1', 'привет'),
      shown: [{ title: 'Антон <b> · Музыка', body: 'привет' }] },
    { what: 'another channel, focused', focused: true, room: 'r2', message: said('f1', long),
      shown: [{ title: 'Антон <b> · Игры', body: 'д'.repeat(99) + '🙂…' }] },
    { what: 'one\'s own, not focused', focused: false, room: 'r2', message: said('me', 'моё'), shown: [] },
    { what: 'a channel the account does not have', focused: false, room: 'r7', message: said('f1', 'чужое'), shown: [] },
  ];
  for (const c of cases) {
    const app = await suite.open();
    try {
      await app.online({ room: 'r1', rooms: [music, games] });
      await standInNotifications(app, 'granted', c.focused);
      await app.emit({ type: 'message', room: c.room, message: c.message });
      await app.tick(500);
      assert.deepEqual(await notifications(app), c.shown.map((n) => ({ ...n, silent: true, closed: false })), c.what);
    } finally {
      await app.close();
    }
  }
});

test('a burst is one notification per channel, its latest message; the setting turns them off; a click opens the channel', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [music, games] });
    await standInNotifications(app, 'granted', true);
    for (let i = 0; i < 20; i++) await app.emit({ type: 'message', room: 'r2', message: said('f1', `сообщение ${i}`) });
    await app.tick(500);
    assert.deepEqual((await notifications(app)).map((n) => n.body), ['сообщение 19']);

    await app.page.evaluate(() => window.__notifications[0].onclick());
    await app.tick(1);
    assert.deepEqual(await app.sentOf('join'), [{ type: 'join', room: 'r2' }]);

    await saveSettings(app, () => app.page.locator('#message-notices').uncheck());
    await app.emit({ type: 'message', room: 'r2', message: said('f1', 'тихо') });
    await app.tick(500);
    assert.equal((await notifications(app)).length, 1, 'nothing more once the setting is off');
  } finally {
    await app.close();
  }
});
