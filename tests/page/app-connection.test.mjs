// Start-up, sign-in, sign-out and the reconnection schedule of the client
// application, against the fake bridge in a real Chromium.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, music } from './lib/app-harness.mjs';

const suite = useSuite();

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const signedOut = (app) => app.page.evaluate(() => document.body.classList.contains('signed-out'));

test('start-up without a bridge shows the desktop hint and does nothing else', async () => {
  const app = await suite.open({ bridge: false });
  try {
    assert.equal(await app.text('conn-badge'), 'Нет связи');
    assert.equal(await app.noticeText(), 'Откройте Zemlor в настольном приложении');
    assert.equal(await signedOut(app), true);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('start-up without a stored sign-in stays on the sign-in screen', async () => {
  const app = await suite.open({ hasSession: false });
  try {
    assert.equal(await signedOut(app), true);
    assert.deepEqual((await app.calls()).map((c) => c.method), ['Server', 'HasSession']);
    assert.equal(await app.text('conn-badge'), 'Подключение');
    assert.equal(await app.text('login-status'), 'Подтвердите аккаунт в браузере.');
  } finally {
    await app.close();
  }
});

test('unreachable server: one notice, then silent attempts 1, 2, 4, 8, 15, 15 s apart', async () => {
  const app = await suite.open();
  try {
    assert.equal(await signedOut(app), false);
    const [first] = await app.calls('Connect');
    assert.match(first.args[0], UUID_V4);
    assert.equal(first.args[1], '', 'the automatic guest name is not sent');

    await app.settle('Connect', false, 'Сервер недоступен (1)');
    assert.equal(await app.text('conn-badge'), 'Нет связи');
    assert.equal(await app.noticeText(), 'Сервер недоступен (1)');

    const sessions = new Set([first.args[0]]);
    for (const [n, delay] of [1000, 2000, 4000, 8000, 15000, 15000].entries()) {
      await app.tick(delay - 1);
      assert.equal((await app.calls('Connect')).length, n + 1, `no attempt before ${delay} ms`);
      await app.tick(1);
      const connects = await app.calls('Connect');
      assert.equal(connects.length, n + 2, `attempt after ${delay} ms`);
      sessions.add(connects.at(-1).args[0]);
      assert.equal(await app.text('conn-badge'), 'Подключение');
      await app.settle('Connect', false, `Сервер недоступен (${n + 2})`);
      assert.equal(await app.text('conn-badge'), 'Нет связи');
      assert.notEqual(await app.noticeText(), `Сервер недоступен (${n + 2})`, 'later failures are silent');
    }
    assert.equal(sessions.size, 7, 'every attempt draws a new session id');
    assert.equal(await app.noticeText(), null, 'the first notice is gone after 6 s');
  } finally {
    await app.close();
  }
});

test('a drop after being online reconnects after 1 s without a notice, and a state resets the schedule', async () => {
  const app = await suite.open();
  try {
    await app.online({
      room: 'r1',
      rooms: [{ id: 'r1', name: 'Музыка', count: 3, owner: true, access: [] }],
      members: [{ id: 'me', name: 'Яна' }],
      friends: [{ id: 'f1', name: 'Антон', email: 'a@gmail.com', online: true }],
      incoming: [{ id: 'c1', name: 'Борис' }],
    });
    await app.emit({ type: 'offline' });
    assert.equal(await app.text('conn-badge'), 'Нет связи');
    assert.equal(await app.noticeText(), null);
    assert.equal(await app.page.locator('#rooms .number').textContent(), '0');
    assert.equal(await app.text('people-count'), '0');
    assert.equal(await app.page.locator('#incoming .ring').count(), 0);
    assert.equal(await app.page.locator('#friends button').isDisabled(), true);
    assert.equal(await app.text('room-name'), 'Музыка', 'the last view stays');

    await app.tick(999);
    assert.equal((await app.calls('Connect')).length, 1);
    await app.tick(1);
    assert.equal((await app.calls('Connect')).length, 2);
    await app.settle('Connect', false, 'Сервер недоступен');
    assert.equal(await app.noticeText(), null, 'a failure after a drop is not the first one');
    await app.tick(2000);
    assert.equal((await app.calls('Connect')).length, 3);

    await app.online({ room: 'r1', rooms: [{ id: 'r1', name: 'Музыка', count: 1 }] });
    await app.emit({ type: 'offline' });
    await app.tick(1000);
    assert.equal((await app.calls('Connect')).length, 4, 'retry is back to 0 after a state');
  } finally {
    await app.close();
  }
});

test('a sign-in-required text inside a longer error returns to the sign-in screen for good', async () => {
  const app = await suite.open({ server: { host: 'chat.example.org', invitation: false, provider: 'id.example.org' } });
  try {
    await app.settle('Connect', false, 'Ошибка: Требуется вход через Google (код 401)');
    assert.equal(await signedOut(app), true);
    await app.tick();
    assert.equal(await app.text('login-status'), 'Войдите через id.example.org, чтобы продолжить.');
    assert.equal(await app.noticeText(), null);
    await app.tick(30000);
    assert.equal((await app.calls('Connect')).length, 1);
  } finally {
    await app.close();
  }
});

// The host's texts for failed attempts, as the bridge hands them over.
const STALE = 'Сертификат сервера не совпадает с файлом приглашения. Попросите у хозяина сервера новый файл приглашения.';
const WITHDRAWN = 'Доступ к этому серверу отозван. Попросите у хозяина сервера новое приглашение.';

// How the link comes to its first failed attempt: the attempt at start-up, or
// the first retry after a connection that was online dropped.
const FIRST_FAILURES = [
  { what: 'at start-up', reach: async () => {} },
  {
    what: 'after a drop',
    reach: async (app) => {
      await app.online({ room: 'r1', rooms: [{ id: 'r1', name: 'Музыка', count: 1 }] });
      await app.emit({ type: 'offline' });
      assert.equal(await app.hidden('reconnect'), false);
      assert.equal(await app.text('reconnect-text'), 'Нет соединения с сервером', 'no attempt failed yet');
      await app.tick(1000);
    },
  },
];

// Lets the retry delay, a whole number of seconds, pass up to the next attempt.
async function nextAttempt(app) {
  const attempts = (await app.calls('Connect')).length;
  while ((await app.calls('Connect')).length === attempts) await app.tick(1000);
}

test('the reconnect bar tells the last failed attempt\'s text on every retry, until another failure or a snapshot', async () => {
  for (const c of FIRST_FAILURES) {
    const app = await suite.open();
    try {
      await c.reach(app);
      await app.settle('Connect', false, STALE);
      assert.equal(await app.hidden('reconnect'), false, c.what);
      assert.equal(await app.text('reconnect-text'), STALE, `${c.what}: the first failure`);
      await nextAttempt(app);
      assert.equal(await app.text('reconnect-text'), STALE, `${c.what}: during the next attempt`);
      await app.settle('Connect', false, STALE);
      assert.equal(await app.text('reconnect-text'), STALE, `${c.what}: a later, silent failure`);
      await nextAttempt(app);
      await app.settle('Connect', false, 'Сервер недоступен');
      assert.equal(await app.text('reconnect-text'), 'Сервер недоступен', `${c.what}: a failure of another kind`);

      await nextAttempt(app);
      await app.online({ room: 'r1', rooms: [{ id: 'r1', name: 'Музыка', count: 1 }] });
      assert.equal(await app.hidden('reconnect'), true, c.what);
      await app.emit({ type: 'offline' });
      assert.equal(await app.text('reconnect-text'), 'Нет соединения с сервером', `${c.what}: a snapshot ended the failures`);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
    }
  }
});

test('withdrawn access returns to the sign-in screen with its text, for good', async () => {
  for (const c of FIRST_FAILURES) {
    const app = await suite.open({ server: { host: 'chat.example.org', invitation: true } });
    try {
      await c.reach(app);
      const attempts = (await app.calls('Connect')).length;
      await app.settle('Connect', false, WITHDRAWN);
      assert.equal(await signedOut(app), true, c.what);
      await app.tick();
      assert.equal(await app.text('login-status'), WITHDRAWN, c.what);
      assert.equal(await app.hidden('reconnect'), true, c.what);
      await app.tick(30000);
      assert.equal((await app.calls('Connect')).length, attempts, `${c.what}: no retry`);
      assert.equal(await app.text('login-status'), WITHDRAWN, `${c.what}: the status stays once the server is known`);
    } finally {
      await app.close();
    }
  }
});

test('sign-in connects with the typed name and sends "name" once', async () => {
  const app = await suite.open({ hasSession: false });
  try {
    await app.page.fill('#login-name', '  Ника  ');
    await app.click('#login');
    assert.equal(await app.disabled('login'), true);
    assert.equal(await app.hidden('cancel-login'), false);
    assert.equal(await app.text('login-status'), 'Подтвердите вход в открывшемся браузере.');

    await app.settle('Login', true);
    assert.equal(await signedOut(app), false);
    const [connect] = await app.calls('Connect');
    assert.equal(connect.args[1], 'Ника');

    await app.online({ name: 'Старое имя' });
    await app.state({ name: 'Старое имя' });
    assert.deepEqual(await app.sentOf('name'), [{ type: 'name', name: 'Ника' }]);
    assert.equal(await app.text('account-email'), 'yana@gmail.com');
  } finally {
    await app.close();
  }
});

test('Connect gets a name only when the user gave one', async () => {
  const guest = { 'zemlor.preferences': '{"name":"Гость 1A2B"}' };
  const cases = [
    { what: 'first start', storage: {}, expect: '' },
    { what: 'a stored automatic name', storage: guest, expect: '' },
    { what: 'a name set in the settings', storage: { 'zemlor.preferences': '{"name":"Яна","nameChosen":true}' }, expect: 'Яна' },
  ];
  for (const c of cases) {
    const app = await suite.open({ storage: c.storage });
    try {
      const [connect] = await app.calls('Connect');
      assert.equal(connect.args[1], c.expect, c.what);
      // Online, the server's name is shown; a reconnection still sends only a chosen one.
      await app.online({ name: 'Имя аккаунта' });
      assert.equal(await app.text('self-name'), 'Имя аккаунта');
      assert.deepEqual(await app.sentOf('name'), [], c.what);
      await app.emit({ type: 'offline' });
      await app.tick(1000);
      assert.equal((await app.calls('Connect'))[1].args[1], c.expect === '' ? '' : 'Имя аккаунта', c.what);
    } finally {
      await app.close();
    }
  }
});

test('the own name shown is the one the server told, also on a start that cannot connect', async () => {
  // The first run: the server names the account once it is connected.
  const first = await suite.open();
  let kept;
  try {
    await first.online({ name: 'Имя аккаунта' });
    kept = await first.page.evaluate(() => localStorage.getItem('zemlor.preferences'));
  } finally {
    await first.close();
  }
  const cases = [
    { what: 'the first start', storage: {}, shown: '' },
    { what: 'a start after an earlier version made a name up', storage: { 'zemlor.preferences': '{"name":"Гость 2541"}' }, shown: '' },
    { what: 'a start after the server named the account', storage: { 'zemlor.preferences': kept }, shown: 'Имя аккаунта' },
  ];
  for (const c of cases) {
    const app = await suite.open({ storage: c.storage });
    try {
      // The server's certificate changed: the connection never comes.
      await app.settle('Connect', false, 'Сертификат сервера не совпадает с сохранённым');
      assert.equal(await app.text('self-name'), c.shown, c.what);
      assert.equal((await app.calls('Connect'))[0].args[1], '', c.what);
    } finally {
      await app.close();
    }
  }
});

test('a name set in the settings renames, and later connections send it', async () => {
  const app = await suite.open();
  try {
    await app.online({ name: 'Имя аккаунта' });
    await app.click('#settings');
    await app.page.fill('#name-input', 'Ника');
    await app.click('#prefs-form button[type=submit]');
    assert.deepEqual(await app.sentOf('name'), [{ type: 'name', name: 'Ника' }]);
    await app.state({ name: 'Ника' });
    await app.emit({ type: 'offline' });
    await app.tick(1000);
    assert.equal((await app.calls('Connect'))[1].args[1], 'Ника');
  } finally {
    await app.close();
  }
});

test('after "Отменить вход" clears the field, the next sign-in sends no name', async () => {
  const app = await suite.open({ hasSession: false });
  try {
    await app.page.fill('#login-name', 'Ника');
    await app.click('#login');
    await app.click('#cancel-login');
    assert.equal(await app.page.inputValue('#login-name'), '');
    await app.click('#login');
    await app.settle('Login', false, 'Вход отменён');
    await app.settle('Login', true);
    const [connect] = await app.calls('Connect');
    assert.equal(connect.args[1], '');
    await app.online({ name: 'Имя приглашения' });
    assert.deepEqual(await app.sentOf('name'), []);
  } finally {
    await app.close();
  }
});

test('the sign-in screen and the friend texts follow the server\'s way of signing in', async () => {
  // first: the status line before a sign-in; status: while it waits.
  const browser = { first: 'Подтвердите аккаунт в браузере.', status: 'Подтвердите вход в открывшемся браузере.' };
  const byInvitation = { button: 'Войти по приглашению', first: '', status: 'Входим по приглашению…' };
  const cases = [
    { what: 'the local server', server: { host: '127.0.0.1', invitation: false }, button: 'Войти через браузер', ...browser, mail: 'e-mail' },
    { what: 'Google', server: { host: 'chat.example.org', invitation: false, provider: 'Google' }, button: 'Войти через Google', ...browser, mail: 'Gmail' },
    { what: 'another provider', server: { host: 'chat.example.org', invitation: false, provider: 'id.example.org' }, button: 'Войти через id.example.org', ...browser, mail: 'e-mail' },
    { what: 'invitations only', server: { host: 'chat.example.org', invitation: true }, ...byInvitation, mail: 'e-mail' },
    { what: 'an invitation to a Google server', server: { host: 'chat.example.org', invitation: true, provider: 'Google' }, ...byInvitation, mail: 'Gmail' },
  ];
  const mailTexts = {
    Gmail: ['Добавить по Gmail', 'Gmail друга', 'friend@gmail.com', 'Добавьте друга по Gmail, чтобы позвонить или пригласить в канал.'],
    'e-mail': ['Добавить по e-mail', 'E-mail друга', 'friend@example.com', 'Добавьте друга по e-mail, чтобы позвонить или пригласить в канал.'],
  };
  const mailShown = async (app) => [await app.text('add-friend'), await app.text('friend-email-label'),
    await app.page.getAttribute('#friend-email', 'placeholder'), await app.text('friends')];
  for (const c of cases) {
    const app = await suite.open({ hasSession: false, server: c.server });
    try {
      assert.equal(await app.hidden('login-server'), false, c.what);
      assert.equal(await app.text('login-server'), 'Сервер: ' + c.server.host, c.what);
      assert.equal(await app.text('login'), c.button, c.what);
      assert.equal(await app.text('login-status'), c.first, c.what);
      assert.deepEqual(await mailShown(app), mailTexts[c.mail], c.what);
      await app.click('#login');
      assert.equal(await app.text('login-status'), c.status, c.what);
      await app.click('#cancel-login');
      assert.equal(await app.text('login-status'), c.first, c.what);
    } finally {
      await app.close();
    }
  }
});

test('an unreadable connection file is the sign-in screen\'s status', async () => {
  const app = await suite.open({ hasSession: false, auto: { Server: { ok: false, value: 'Повреждён файл подключения' } } });
  try {
    assert.equal(await app.text('login-status'), 'Повреждён файл подключения');
    assert.equal(await app.hidden('login-server'), true);
  } finally {
    await app.close();
  }
});

test('a connection file handed over by a later start: taken in, the page leaves the old server and resumes on the new; refused, it only says why', async () => {
  const app = await suite.open();
  const handOver = (event) => app.page.evaluate((e) => window.__bridge.emit('connection-file', '', e), event).then(() => app.tick(0));
  try {
    await app.online({ room: 'r1', rooms: [music] });
    await handOver({ error: 'Файл подключения должен быть обычным файлом' });
    assert.equal(await app.text('notice'), 'Файл подключения должен быть обычным файлом');
    assert.equal(await signedOut(app), false);
    assert.equal((await app.calls('Connect')).length, 1);

    await app.setAuto('Server', { ok: true, value: { host: 'chat.example.org', invitation: true } });
    await handOver({});
    assert.equal(await app.text('login-server'), 'Сервер: chat.example.org');
    assert.equal(await app.text('login'), 'Войти по приглашению');
    assert.equal(await app.text('login-status'), '');
    // The host kept a session for the new server: the page connects with it.
    const connects = await app.calls('Connect');
    assert.equal(connects.length, 2);
    assert.notEqual(connects[1].args[0], connects[0].args[0]);
    await app.online({ room: 'r1', rooms: [music] });
    assert.equal(await signedOut(app), false);
  } finally {
    await app.close();
  }
});

test('a failed sign-in shows the host text; a cancelled one changes nothing later', async () => {
  const app = await suite.open({ hasSession: false });
  try {
    await app.click('#login');
    await app.settle('Login', false, 'Вход не выполнен');
    assert.equal(await app.text('login-status'), 'Вход не выполнен');
    assert.equal(await app.disabled('login'), false);

    await app.click('#login');
    await app.click('#cancel-login');
    assert.equal(await app.text('login-status'), 'Подтвердите аккаунт в браузере.');
    assert.equal(await app.hidden('cancel-login'), true);
    assert.equal((await app.calls('Logout')).length, 1);
    await app.settle('Login', true); // the browser finishes after all
    assert.equal(await signedOut(app), true);
    assert.equal((await app.calls('Connect')).length, 0);
    assert.equal(await app.text('login-status'), 'Подтвердите аккаунт в браузере.');
  } finally {
    await app.close();
  }
});

test('sign-out drops late events and a late Connect failure', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [{ id: 'r1', name: 'Музыка', count: 1 }] });
    const oldSession = await app.session();
    await app.emit({ type: 'offline' });
    await app.tick(1000);
    assert.equal((await app.calls('Connect')).length, 2);

    await app.click('#settings');
    await app.click('#logout');
    assert.equal(await signedOut(app), true);
    assert.equal(await app.page.locator('dialog[open]').count(), 0);
    assert.equal((await app.calls('Logout')).length, 1);

    await app.settle('Connect', false, 'Сервер недоступен');
    await app.emit({ type: 'state', room: 'r1', rooms: [{ id: 'r1', name: 'Музыка' }], self: 'me', subject: 'acct', name: 'Яна' }, oldSession);
    await app.emit({ type: 'offline' }, oldSession);
    await app.tick(30000);
    assert.equal(await signedOut(app), true);
    assert.equal((await app.calls('Connect')).length, 2);
    assert.equal(await app.noticeText(), null);
    assert.equal(await app.page.locator('#rooms .room').count(), 0);
    assert.equal(await app.text('conn-badge'), 'Нет связи');
  } finally {
    await app.close();
  }
});
