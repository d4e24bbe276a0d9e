// The views: avatars, member order and status lines, the voice title of a
// waiting call, enabled states and server texts shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, music, chatMessage } from './lib/app-harness.mjs';

const suite = useSuite();


// Initials and colour pair (background) per member row, in page order.
const memberRows = (app) =>
  app.page.locator('#members .member').evaluateAll((rows) =>
    rows.map((row) => ({
      name: row.querySelector('strong').firstChild?.textContent ?? '',
      initials: row.querySelector('.avatar').textContent,
      background: row.querySelector('.avatar').style.getPropertyValue('--avatar-bg'),
      status: row.querySelector('small').textContent,
      on: row.classList.contains('on'),
      icons: row.querySelectorAll(':scope > svg.icon').length,
    })),
  );

test('avatars: initials by code point, colour pair by the code-point sum of the whole name', async () => {
  const cases = [
    { name: 'ab', initials: 'A', background: '#443126' },
    { name: 'Анна Мария Петрова', initials: 'АП', background: '#2b3945' },
    { name: '', initials: '?', background: '#443126' },
    { name: '  ', initials: '?', background: '#433338' },
    // U+1F600 outside the BMP: the initial is the whole character; sum 135012 → pair 2.
    { name: '😀 Улыбка', initials: '😀У', background: '#393248' },
  ];
  const app = await suite.open();
  try {
    await app.online({
      room: 'r1',
      rooms: [music],
      self: 'nobody',
      members: cases.map((c, i) => ({ id: `m${i}`, name: c.name })),
    });
    const rows = await memberRows(app);
    for (const c of cases) {
      const row = rows.find((r) => r.name === c.name);
      assert.ok(row, `row for ${JSON.stringify(c.name)}`);
      assert.equal(row.initials, c.initials, `initials of ${JSON.stringify(c.name)}`);
      assert.equal(row.background, c.background, `colour of ${JSON.stringify(c.name)}`);
    }
  } finally {
    await app.close();
  }
});

test('members: own member first, then Russian order, stable for equal names; each status line', async () => {
  const app = await suite.open();
  try {
    await app.online({
      room: 'r1',
      rooms: [music],
      self: 'me',
      members: [
        { id: 'x1', name: 'Ёлка', voice: 'v1', muted: true },
        { id: 'x2', name: 'Борис' },
        { id: 'me', name: 'Яна' },
        { id: 'x3', name: 'Елена', voice: 'v3' },
        { id: 'x4', name: 'анна', voice: '' },
        { id: 'x5', name: 'Борис', voice: null },
      ],
    });
    const rows = await memberRows(app);
    assert.deepEqual(rows.map((r) => r.name), ['Яна', 'анна', 'Борис', 'Борис', 'Елена', 'Ёлка']);
    assert.equal(await app.page.locator('#members .member').first().locator('.me').textContent(), 'вы');
    assert.deepEqual(
      rows.map((r) => [r.name, r.status, r.on, r.icons]),
      [
        ['Яна', 'В канале', false, 0],
        ['анна', 'В канале', false, 0],
        ['Борис', 'В канале', false, 0],
        ['Борис', 'В канале', false, 0],
        ['Елена', 'В эфире', true, 1],
        ['Ёлка', 'Микрофон выкл.', true, 1],
      ],
    );
    assert.equal(await app.text('people-count'), '6');
  } finally {
    await app.close();
  }
});

test('a waiting call with only the user reads "Вызываем…" until someone joins; then the sidebar counts its time', async () => {
  const app = await suite.open();
  try {
    const call = { name: 'Звонок с Антоном', waiting: true };
    await app.online({ room: 'c1', rooms: [music], call, members: [{ id: 'me', name: 'Яна' }] });
    assert.equal(await app.text('voice-title'), 'Вызываем…');
    assert.equal(await app.text('voice-action'), 'Завершить звонок');
    assert.equal(await app.text('voice-kind'), 'Звонок');
    assert.equal(await app.text('room-name'), 'Звонок с Антоном');
    assert.equal(await app.hidden('invite'), true, 'a call room is no owned channel');
    assert.equal(await app.page.locator('#draft').getAttribute('placeholder'), 'Написать в чат звонка…');
    assert.equal(await app.text('chat-title'), 'Чат звонка');
    const headingIcon = () => app.page.locator('.heading-mark svg path').first().getAttribute('d');
    assert.match(await headingIcon(), /^M5 4h3/, 'a call shows the phone, not the channel mark');
    assert.equal(await app.hidden('call-entry'), false);
    assert.deepEqual([await app.text('call-name'), await app.text('call-time')], ['Звонок с Антоном', 'Вызываем…']);

    const joined = { room: 'c1', rooms: [music], call: { ...call, waiting: false }, members: [{ id: 'me', name: 'Яна' }, { id: 'f1', name: 'Антон' }] };
    await app.state(joined);
    assert.match(await app.text('voice-title'), /^(Вне эфира|Вы в эфире)$/);
    assert.equal(await app.text('call-time'), '0:00');
    await app.tick(65_000);
    assert.equal(await app.text('call-time'), '1:05');
    await app.state(joined);
    await app.tick(3_600_000);
    assert.equal(await app.text('call-time'), '1:01:05', 'a snapshot during the call does not restart its time');

    await app.state({ room: 'r1', rooms: [music], members: [{ id: 'me', name: 'Яна' }] });
    assert.equal(await app.hidden('call-entry'), true);
    assert.equal(await app.text('chat-title'), 'Чат канала');
    assert.doesNotMatch(await headingIcon(), /^M5 4h3/);
  } finally {
    await app.close();
  }
});

test('offline: every control is disabled; online: calls need an online friend', async () => {
  const app = await suite.open();
  try {
    await app.online({
      room: 'r1',
      rooms: [music],
      members: [{ id: 'me', name: 'Яна' }],
      friends: [
        { id: 'f1', name: 'Антон', email: 'a@gmail.com', online: false },
        { id: 'f2', name: 'Борис', email: 'b@gmail.com', online: true },
      ],
      requests: [{ id: 'p1', name: 'Пётр', email: 'p@gmail.com' }],
    });
    await app.page.fill('#draft', 'привет');
    const callButtons = () => app.page.locator('#friends button').evaluateAll((b) => b.map((x) => x.disabled));
    assert.deepEqual(await callButtons(), [true, false], 'an offline friend cannot be called');
    assert.equal(await app.disabled('new-call'), false);
    assert.equal(await app.disabled('send'), false);

    await app.emit({ type: 'offline' });
    for (const id of ['new-room', 'add-friend', 'new-call', 'draft', 'send', 'home-button', 'invite', 'voice-toggle']) {
      assert.equal(await app.disabled(id), true, `${id} disabled offline`);
    }
    assert.equal(await app.page.locator('#rooms .room').isDisabled(), true);
    assert.deepEqual(await callButtons(), [true, true]);
    assert.deepEqual(await app.page.locator('#requests button').evaluateAll((b) => b.map((x) => x.disabled)), [true, true]);

    // Why: on the voice card, in the composer and in the bar that offers to try at once.
    const reconnecting = 'Нет связи с сервером — переподключаемся…';
    assert.equal(await app.text('voice-title'), reconnecting);
    assert.equal(await app.page.locator('#draft').getAttribute('placeholder'), reconnecting);
    assert.equal(await app.hidden('reconnect'), false);
    assert.equal(await app.text('reconnect-text'), 'Нет соединения с сервером');
    const connects = (await app.calls('Connect')).length;
    await app.click('#reconnect-now');
    assert.equal((await app.calls('Connect')).length, connects + 1, 'tried at once, not after the delay');
    await app.click('#reconnect-now');
    assert.equal((await app.calls('Connect')).length, connects + 1, 'one attempt at a time');
    await app.online({ room: 'r1', rooms: [music], members: [{ id: 'me', name: 'Яна' }] });
    assert.equal(await app.hidden('reconnect'), true);
    assert.equal(await app.text('voice-title'), 'Вне эфира');
  } finally {
    await app.close();
  }
});

test('server texts holding markup are shown as text and never run', async () => {
  const evil = '<img src=x onerror="window.__ran=(window.__ran||0)+1">';
  const app = await suite.open();
  try {
    await app.online({
      room: 'r1',
      rooms: [{ ...music, name: evil }],
      members: [{ id: 'me', name: evil }],
      friends: [{ id: 'f1', name: evil, email: evil, online: true }],
      requests: [{ id: 'p1', name: evil, email: evil }],
      outgoing: [evil],
      incoming: [{ id: 'c2', name: evil }],
      name: evil,
      email: evil,
    });
    await app.emit({ type: 'message', room: 'r1', message: { author: 'f1', name: evil, text: evil, time: '2026-03-02T06:05:00Z' } });
    await app.click('#new-room'); // friend check boxes
    await app.tick(100);
    assert.equal(await app.page.locator('img').count(), 0);
    assert.equal(await app.page.evaluate(() => window.__ran ?? 0), 0);
    assert.equal(await app.text('room-name'), evil);
    assert.equal(await app.page.locator('#history .message p').textContent(), evil);
    assert.equal(await app.text('self-name'), evil);
    assert.match(await app.text('incoming'), /Входящий звонок<img/);
  } finally {
    await app.close();
  }
});

test('the home panel lists requests, sent requests, friends and ringing calls with their commands', async () => {
  const app = await suite.open();
  try {
    await app.online({
      rooms: [],
      friends: [{ id: 'f1', name: 'Антон', email: 'a@gmail.com', online: true }],
      requests: [{ id: 'p1', name: 'Пётр', email: 'p@gmail.com' }, { id: 'p2', name: 'Ольга', email: 'o@gmail.com' }],
      outgoing: ['x@gmail.com'],
      incoming: [{ id: 'c9', name: 'Борис' }],
    });
    assert.equal(await app.text('rooms'), 'Пока нет каналов');
    assert.equal(await app.text('request-count'), '2');
    assert.equal(await app.text('outgoing'), 'x@gmail.com');
    assert.equal(await app.hidden('home'), false);
    assert.equal(await app.hidden('room-content'), true);

    await app.click('#requests .social-row:nth-child(2) button:has-text("Принять")');
    await app.click('#requests .social-row:nth-child(1) button:has-text("Отклонить")');
    await app.click('#friends button:has-text("Позвонить")');
    await app.click('#incoming button:has-text("Принять")');
    await app.click('#incoming button:has-text("Отклонить")');
    assert.deepEqual(await app.sent(), [
      { type: 'acceptFriend', to: 'p2' },
      { type: 'declineFriend', to: 'p1' },
      { type: 'call', targets: ['f1'] },
      { type: 'acceptCall', room: 'c9' },
      { type: 'declineCall', room: 'c9' },
    ]);
  } finally {
    await app.close();
  }
});

test('rooms: picking another room joins it, the current one sends nothing, home leaves', async () => {
  const app = await suite.open();
  try {
    const games = { id: 'r2', name: 'Игры', count: 4, owner: false, access: [] };
    await app.online({ room: 'r1', rooms: [music, games], members: [{ id: 'me', name: 'Яна' }] });
    const current = await app.page.locator('#rooms .room').evaluateAll((b) => b.map((x) => [x.classList.contains('active'), x.getAttribute('aria-current')]));
    assert.deepEqual(current, [[true, 'true'], [false, 'false']]);
    assert.equal(await app.hidden('invite'), false, 'owned channel');

    await app.click('#rooms .room >> nth=0');
    await app.click('#rooms .room >> nth=1');
    await app.click('#home-button');
    assert.deepEqual(await app.sent(), [{ type: 'join', room: 'r2' }, { type: 'leave', room: 'r1' }]);
  } finally {
    await app.close();
  }
});

test('an incoming call\'s card covers and moves none of the chat: the newest message stays fully in view', async () => {
  // Where the newest message and each ringing card are, and what is drawn at their middles.
  const layout = (app) => app.page.evaluate(() => {
    const box = (node) => node.getBoundingClientRect();
    const history = box(document.getElementById('history'));
    const newest = document.querySelector('#history .message:last-of-type');
    const last = box(newest);
    const seenAt = (r) => document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const rings = [...document.querySelectorAll('#incoming .ring')];
    return {
      newestInView: last.top >= history.top && last.bottom <= history.bottom,
      newestDrawn: newest.contains(seenAt(last)),
      ringsClearOfChat: rings.every((ring) => !overlaps(box(ring), history)),
      ringsDrawn: rings.every((ring) => ring.contains(seenAt(box(ring)))),
      rings: rings.length,
    };
  });
  const ringing = [{ id: 'c8', name: 'Борис' }, { id: 'c9', name: 'Вера' }];
  const cases = [
    { what: 'a wide window, one call', size: { width: 1280, height: 720 }, incoming: ringing.slice(0, 1) },
    { what: 'a wide window, two calls', size: { width: 1280, height: 720 }, incoming: ringing },
    { what: 'a narrow low window, two calls', size: { width: 820, height: 560 }, incoming: ringing },
  ];
  for (const c of cases) {
    const app = await suite.open();
    try {
      await app.page.setViewportSize(c.size);
      await app.online({ room: 'r1', rooms: [music] });
      await app.showHistory('r1', Array.from({ length: 40 }, (_, i) => chatMessage(i)));
      await app.rendered();
      await app.state({ room: 'r1', rooms: [music], incoming: c.incoming });
      await app.rendered();
      assert.deepEqual(await layout(app), {
        newestInView: true, newestDrawn: true, ringsClearOfChat: true, ringsDrawn: true, rings: c.incoming.length,
      }, c.what);
    } finally {
      await app.close();
    }
  }
});

test('a call\'s chat speaks of the call, not of a channel, whatever the people are called', async () => {
  const cases = [
    { what: 'a channel', state: { room: 'r1', rooms: [music] }, hint: 'Начните разговор в этом канале.', placeholder: 'Написать в «Музыка»…' },
    { what: 'a call with one person', state: { room: 'c1', call: { name: 'Борис', waiting: false } }, hint: 'Начните разговор.', placeholder: 'Написать в чат звонка…' },
    { what: 'a call with two', state: { room: 'c1', call: { name: 'Борис, Вера', waiting: false } }, hint: 'Начните разговор.', placeholder: 'Написать в чат звонка…' },
  ];
  const app = await suite.open();
  try {
    await app.online();
    for (const c of cases) {
      await app.state(c.state);
      await app.showHistory(c.state.room, []);
      const shown = await app.page.evaluate(() => [
        document.querySelector('#history .empty span:last-child').textContent,
        document.getElementById('draft').placeholder,
      ]);
      assert.deepEqual(shown, [c.hint, c.placeholder], c.what);
    }
  } finally {
    await app.close();
  }
});
