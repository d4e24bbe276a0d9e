// Preferences, the dialogs, the settings dialog with its device lists, and
// the composer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, games } from './lib/app-harness.mjs';

const suite = useSuite();

const music = { id: 'r1', name: 'Музыка', count: 2, owner: true, access: ['f1'] };
const friendsList = (n, online = true) =>
  Array.from({ length: n }, (_, i) => ({ id: `f${i + 1}`, name: `Друг ${i + 1}`, email: `f${i + 1}@gmail.com`, online }));
const storedPrefs = (app) => app.page.evaluate(() => JSON.parse(localStorage.getItem('zemlor.preferences')));

// The defaults of the voice settings, which records stored before them lack.
const voiceDefaults = { ptt: false, pttKey: 'Backquote', ringSound: true, messageNotices: true, closeToTray: true };

test('preferences: the current entry wins, the earlier one is taken over once, extra fields are kept, wrong types get defaults', async () => {
  const cases = [
    {
      storage: { 'zemlor.preferences': '{"name":"Новое"}', 'tolva.preferences': '{"name":"Старое"}' },
      expect: { name: 'Новое', input: '', output: '', volume: 85, noise: true },
    },
    {
      storage: { 'tolva.preferences': '{"name":"Старое","volume":40,"extra":1}' },
      expect: { name: 'Старое', input: '', output: '', volume: 40, noise: true, extra: 1 },
    },
    {
      storage: { 'zemlor.preferences': '{not json', 'tolva.preferences': '{"noise":false,"name":"Т"}' },
      expect: { name: 'Т', input: '', output: '', volume: 85, noise: false },
    },
    {
      storage: { 'zemlor.preferences': '{"name":5,"input":null,"output":["s1"],"volume":"40","noise":"no","extra":[1]}' },
      expect: { name: '', input: '', output: '', volume: 85, noise: true, extra: [1] },
    },
    {
      storage: { 'zemlor.preferences': '{"name":"Яна","input":"m1","output":"s1","volume":1e999,"noise":false}' },
      expect: { name: 'Яна', input: 'm1', output: 's1', volume: 85, noise: false },
    },
    {
      storage: { 'zemlor.preferences': '{"name":"  ","volume":250}' },
      expect: { name: '', input: '', output: '', volume: 85, noise: true },
    },
    {
      storage: { 'zemlor.preferences': '{"name":"Ни\\tка","volume":0}' },
      expect: { name: '', input: '', output: '', volume: 0, noise: true },
    },
    {
      storage: { 'zemlor.preferences': '{"name":"Гость 1A2B","volume":40}' },
      expect: { name: '', input: '', output: '', volume: 40, noise: true },
    },
    {
      storage: { 'zemlor.preferences': '{"name":"Гость 1A2B","nameChosen":true}' },
      expect: { name: 'Гость 1A2B', input: '', output: '', volume: 85, noise: true, nameChosen: true },
    },
    {
      storage: { 'zemlor.preferences': '{"name":"Яна","ptt":true,"pttKey":"KeyV","ringSound":false}' },
      expect: { name: 'Яна', input: '', output: '', volume: 85, noise: true, ptt: true, pttKey: 'KeyV', ringSound: false },
    },
    {
      storage: { 'zemlor.preferences': '{"name":"Яна","ptt":"yes","pttKey":"","ringSound":0}' },
      expect: { name: 'Яна', input: '', output: '', volume: 85, noise: true },
    },
  ];
  for (const c of cases) {
    const app = await suite.open({ hasSession: false, storage: c.storage });
    try {
      const { name, ...rest } = await storedPrefs(app);
      const { name: expectedName, ...expectedRest } = { ...voiceDefaults, ...c.expect };
      assert.equal(name, expectedName, c.storage['zemlor.preferences']);
      assert.deepEqual(rest, expectedRest, c.storage['zemlor.preferences']);
      assert.equal(await app.text('self-name'), name);
    } finally {
      await app.close();
    }
  }
});

test('new channel: a blank name is refused in the dialog, 32 characters are sent, the 33rd is not taken', async () => {
  const app = await suite.open();
  try {
    await app.online({ friends: friendsList(2, false) });
    await app.click('#new-room');
    assert.equal(await app.page.locator('#create-guests .choice').count(), 2, 'offline friends can be invited');
    await app.page.fill('#new-name', '   ');
    await app.click('#room-form button[type=submit]');
    assert.equal(await app.dialogError('room-dialog'), 'Введите название канала');
    assert.equal(await app.noticeText(), null, 'a dialog error stays in the dialog');
    assert.deepEqual(await app.sent(), []);

    const name = 'К'.repeat(32);
    await app.page.fill('#new-name', '');
    await app.page.locator('#new-name').pressSequentially(name + 'X');
    assert.equal(await app.page.inputValue('#new-name'), name);
    await app.page.check('#create-guests input[value=f2]');
    await app.click('#room-form button[type=submit]');
    assert.deepEqual(await app.sent(), [{ type: 'create', name, targets: ['f2'] }]);
    assert.equal(await app.page.locator('#room-dialog').evaluate((d) => d.open), false);
    // The dialog's "close" event comes as a task of its own after close().
    await app.until(() => !document.querySelector('#room-dialog .dialog-error'), null, 'closing removes the error line');
  } finally {
    await app.close();
  }
});

test('a created channel opens once the snapshot lists it, but not while a call holds the user', async () => {
  const created = { id: 'r9', name: 'Новый', count: 1, owner: true, access: [] };
  const call = { id: 'c1', name: 'Звонок с Антоном', count: 2, owner: false, access: [] };
  const cases = [
    { what: 'on the home screen', before: { rooms: [games] }, joins: [{ type: 'join', room: 'r9' }] },
    { what: 'from another channel', before: { room: 'r2', rooms: [games] }, joins: [{ type: 'join', room: 'r9' }] },
    { what: 'in a call', before: { room: 'c1', rooms: [games], call }, joins: [] },
  ];
  for (const c of cases) {
    const app = await suite.open();
    try {
      await app.online(c.before);
      await app.click('#new-room');
      await app.page.fill('#new-name', 'Новый');
      await app.click('#room-form button[type=submit]');
      await app.sentOf('create');
      // A snapshot about something else first: a friend came online.
      await app.state({ ...c.before, friends: [{ id: 'f1', name: 'Антон', email: 'a@x.ru', online: true }] });
      assert.deepEqual(await app.sentOf('join'), [], c.what);
      await app.state({ ...c.before, rooms: [...c.before.rooms, created] });
      assert.deepEqual(await app.sentOf('join'), c.joins, c.what);
      // Only the channel just created: one made later elsewhere is not opened.
      await app.state({ ...c.before, rooms: [...c.before.rooms, created, { ...created, id: 'r10' }] });
      assert.deepEqual(await app.sentOf('join'), c.joins, c.what);
    } finally {
      await app.close();
    }
  }
});

test('people picker: seven friends at most in call mode, no limit in invite mode', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [music], members: [{ id: 'me', name: 'Яна' }], friends: friendsList(9) });
    await app.state({ rooms: [music], friends: friendsList(9) });
    const submit = () => app.click('#picker-submit');
    const tick = async (ids) => {
      for (const id of ids) await app.page.check(`#pick-guests input[value=${id}]`);
    };

    await app.click('#new-call');
    assert.equal(await app.text('picker-title'), 'Кому позвонить?');
    assert.equal(await app.text('picker-submit'), 'Позвонить');
    await submit();
    assert.equal(await app.dialogError('people-dialog'), 'Выберите хотя бы одного друга');
    await tick(['f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7', 'f8']);
    await submit();
    assert.equal(await app.dialogError('people-dialog'), 'Можно позвать до семи друзей');
    assert.deepEqual(await app.sent(), []);
    await app.page.uncheck('#pick-guests input[value=f8]');
    await submit();
    assert.deepEqual(await app.sent(), [{ type: 'call', targets: ['f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7'] }]);

    // Invite mode, from the owned channel: friends with access are left out.
    await app.state({ room: 'r1', rooms: [music], members: [{ id: 'me', name: 'Яна' }], friends: friendsList(9) });
    await app.click('#invite');
    assert.equal(await app.text('picker-title'), 'Пригласить в канал');
    assert.equal(await app.page.locator('#pick-guests .choice').count(), 8);
    await tick(['f2', 'f3', 'f4', 'f5', 'f6', 'f7', 'f8', 'f9']);
    await submit();
    assert.deepEqual((await app.sent()).at(-1), { type: 'invite', room: 'r1', targets: ['f2', 'f3', 'f4', 'f5', 'f6', 'f7', 'f8', 'f9'] });
  } finally {
    await app.close();
  }
});

test('people picker without an eligible friend shows its empty text and cannot be submitted', async () => {
  const app = await suite.open();
  try {
    await app.online({ friends: friendsList(1, false) });
    await app.page.evaluate(() => document.getElementById('new-call').removeAttribute('disabled'));
    await app.click('#new-call');
    assert.equal(await app.text('pick-guests'), 'Пока нет друзей в сети.');
    assert.equal(await app.disabled('picker-submit'), true);
  } finally {
    await app.close();
  }
});

test('add friend sends the trimmed address; a refusal stays in the dialog', async () => {
  const app = await suite.open();
  try {
    await app.online({});
    await app.click('#add-friend');
    await app.page.fill('#friend-email', '  olga@gmail.com ');
    await app.setAuto('Send', { ok: false, value: 'Соединение прервано' });
    await app.click('#friend-form button[type=submit]');
    assert.equal(await app.dialogError('friend-dialog'), 'Соединение прервано');
    assert.equal(await app.page.locator('#friend-dialog').evaluate((d) => d.open), true);
    await app.setAuto('Send', { ok: true });
    await app.click('#friend-form button[type=submit]');
    assert.deepEqual((await app.sent()).at(-1), { type: 'friend', email: 'olga@gmail.com' });
    assert.equal(await app.page.locator('#friend-dialog').evaluate((d) => d.open), false);
  } finally {
    await app.close();
  }
});

const devices = [
  { deviceId: 'default', kind: 'audioinput', label: 'По умолчанию' },
  { deviceId: 'm1', kind: 'audioinput', label: '' },
  { deviceId: 'm2', kind: 'audioinput', label: 'USB Mic' },
  { deviceId: '', kind: 'audioinput', label: '' },
  { deviceId: 'm3', kind: 'audioinput', label: '' },
  { deviceId: 's1', kind: 'audiooutput', label: '' },
  { deviceId: 'default', kind: 'audiooutput', label: 'По умолчанию' },
  { deviceId: 'cam', kind: 'videoinput', label: '' },
];
const options = (app, id) => app.page.locator(`#${id} option`).evaluateAll((o) => o.map((x) => [x.value, x.textContent]));

test('settings: device lists without "default", numbered per kind, a refresh keeps the unsaved choice', async () => {
  const app = await suite.open({ devices, storage: { 'zemlor.preferences': '{"name":"Яна","input":"gone"}' } });
  try {
    await app.click('#settings');
    assert.deepEqual(await options(app, 'input-device'), [
      ['', 'Системное устройство'],
      ['m1', 'Микрофон 1'],
      ['m2', 'USB Mic'],
      ['m3', 'Микрофон 3'],
    ]);
    assert.deepEqual(await options(app, 'output-device'), [['', 'Системное устройство'], ['s1', 'Динамики 1']]);
    assert.equal(await app.page.inputValue('#input-device'), '', 'a missing saved microphone shows the system device');

    await app.page.selectOption('#input-device', 'm2');
    await app.page.fill('#volume', '40');
    assert.equal(await app.text('vol-label'), '40%');
    await app.click('#devices');
    await app.until(() => document.querySelectorAll('#input-device option').length === 4 && window.__captures >= 1, null, 'refresh');
    assert.equal(await app.page.inputValue('#input-device'), 'm2');
  } finally {
    await app.close();
  }
});

test('settings: a control character is refused; saving offline stores a trimmed name and sends nothing', async () => {
  const app = await suite.open({ storage: { 'zemlor.preferences': '{"name":"Яна","extra":true}' } });
  try {
    await app.settle('Connect', false, 'Сервер недоступен');
    await app.click('#settings');
    await app.page.fill('#name-input', 'Ни\tка');
    await app.click('#prefs-form button[type=submit]');
    assert.equal(await app.dialogError('prefs'), 'Введите имя без управляющих символов');

    await app.page.fill('#name-input', '  Ника  ');
    await app.page.uncheck('#noise');
    await app.click('#prefs-form button[type=submit]');
    await app.until(() => !document.getElementById('prefs').open, null, 'settings saved');
    assert.deepEqual(await storedPrefs(app), { name: 'Ника', input: '', output: '', volume: 85, noise: false, ...voiceDefaults, nameChosen: true });
    assert.equal(await app.text('self-name'), 'Ника');
    assert.deepEqual(await app.calls('Send'), []);
  } finally {
    await app.close();
  }
});

test('settings before the server has named the account save the rest, and choose no name', async () => {
  const app = await suite.open();
  try {
    await app.settle('Connect', false, 'Сервер недоступен');
    await app.click('#settings');
    assert.equal(await app.page.inputValue('#name-input'), '');
    await app.page.uncheck('#noise');
    await app.click('#prefs-form button[type=submit]');
    await app.until(() => !document.getElementById('prefs').open, null, 'settings saved');
    const { name, noise, nameChosen } = await storedPrefs(app);
    assert.deepEqual({ name, noise, nameChosen }, { name: '', noise: false, nameChosen: undefined });

    // Once the server has named it, the name can no longer be emptied.
    await app.tick(1000);
    await app.online({ name: 'Имя аккаунта' });
    await app.click('#settings');
    await app.page.fill('#name-input', ' ');
    await app.click('#prefs-form button[type=submit]');
    assert.equal(await app.page.evaluate(() => document.getElementById('prefs').open), true);
    assert.deepEqual(await app.sentOf('name'), []);
  } finally {
    await app.close();
  }
});

test('settings saved online with another name send "name" first', async () => {
  const app = await suite.open();
  try {
    await app.online({ name: 'Яна' });
    await app.click('#settings');
    await app.page.fill('#name-input', 'Ника');
    await app.click('#prefs-form button[type=submit]');
    await app.until(() => !document.getElementById('prefs').open, null, 'settings saved');
    assert.deepEqual(await app.sent(), [{ type: 'name', name: 'Ника' }]);
  } finally {
    await app.close();
  }
});

test('composer: untrimmed text, Enter twice sends once, an edit during the send is kept', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [music, games], members: [{ id: 'me', name: 'Яна' }] });
    await app.setAuto('Send', null);
    const draft = app.page.locator('#draft');
    await draft.fill('  привет\n');
    await draft.press('Enter');
    await draft.press('Enter');
    await app.tick();
    assert.deepEqual(await app.sent(), [{ type: 'message', room: 'r1', text: '  привет\n' }]);
    await app.settle('Send', true);
    assert.equal(await draft.inputValue(), '');

    await draft.fill('второе');
    await draft.press('Enter');
    await app.tick();
    await draft.fill('второе, исправленное');
    await app.settle('Send', true);
    assert.equal(await draft.inputValue(), 'второе, исправленное');

    await app.setAuto('Send', { ok: false, value: 'Некорректное сообщение' });
    await draft.press('Enter');
    await app.tick();
    assert.equal(await draft.inputValue(), 'второе, исправленное', 'a failed send keeps the text');
    assert.equal(await app.noticeText(), 'Некорректное сообщение');

    await draft.fill('строка');
    await draft.press('Shift+Enter');
    await draft.pressSequentially('а');
    assert.equal(await draft.inputValue(), 'строка\nа');
    assert.equal((await app.sent()).length, 3);
  } finally {
    await app.close();
  }
});

test('composer: drafts are kept per room and the text area grows to 86 px at most', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'r1', rooms: [music, games], members: [{ id: 'me', name: 'Яна' }] });
    const draft = app.page.locator('#draft');
    await draft.fill('для музыки');
    await app.state({ room: 'r2', rooms: [music, games], members: [{ id: 'me', name: 'Яна' }] });
    assert.equal(await draft.inputValue(), '');
    await draft.fill('для игр');
    await app.state({ room: 'r1', rooms: [music, games], members: [{ id: 'me', name: 'Яна' }] });
    assert.equal(await draft.inputValue(), 'для музыки');

    const heightOf = () => draft.evaluate((d) => d.getBoundingClientRect().height);
    await draft.fill('');
    const base = await heightOf();
    await draft.fill('строка\n'.repeat(20));
    assert.equal(await heightOf(), 86);
    assert.ok(base < 86);
    assert.equal(await app.disabled('send'), false);
    await draft.fill('   ');
    assert.equal(await app.disabled('send'), true, 'blank text cannot be sent');
  } finally {
    await app.close();
  }
});

test('settings: an output device that cannot be selected shows its own text and saves nothing', async () => {
  const speakers = [{ deviceId: 'gone-speaker', kind: 'audiooutput', label: 'Колонки' }];
  const app = await suite.open({ devices: speakers });
  try {
    const members = [{ id: 'me', name: 'Яна', voice: 'v1' }, { id: 'f1', name: 'Антон', voice: 'v2' }];
    await app.online({ room: 'r1', rooms: [music], members: [{ id: 'me', name: 'Яна' }] });
    await app.click('#voice-toggle');
    await app.until(() => document.getElementById('voice-action').textContent === 'Выйти из эфира', null, 'on air');
    await app.state({ room: 'r1', rooms: [music], members });

    await app.click('#settings');
    await app.page.selectOption('#output-device', 'gone-speaker');
    await app.click('#prefs-form button[type=submit]');
    await app.until(() => document.querySelector('#prefs .dialog-error') !== null, null, 'the refusal');
    assert.equal(await app.dialogError('prefs'), 'Устройство вывода звука недоступно. Выберите другое в настройках');
    assert.equal((await storedPrefs(app)).output, '');
  } finally {
    await app.close();
  }
});

test('composer: a message sent while the room changes does not come back as that room\'s draft', async () => {
  const inRoom = (id) => ({ room: id, rooms: [music, games], members: [{ id: 'me', name: 'Яна' }] });
  // edit: what the user does to the text after pressing Enter and before leaving the room.
  const cases = [
    { name: 'unchanged', edit: null, back: '' },
    { name: 'edited after sending', edit: 'ещё одно', back: 'ещё одно' },
  ];
  for (const { name, edit, back } of cases) {
    const app = await suite.open();
    try {
      await app.online(inRoom('r1'));
      await app.setAuto('Send', null);
      const draft = app.page.locator('#draft');
      await draft.fill('привет');
      await draft.press('Enter');
      await app.tick();
      if (edit) await draft.fill(edit);
      await app.state(inRoom('r2'));
      await draft.fill('для игр');
      await app.settle('Send', true);
      assert.equal(await draft.inputValue(), 'для игр', name);
      await app.state(inRoom('r1'));
      assert.equal(await draft.inputValue(), back, name);
      assert.deepEqual(await app.sentOf('message'), [{ type: 'message', room: 'r1', text: 'привет' }], name);
    } finally {
      await app.close();
    }
  }
});

test('composer: drafts of rooms no longer listed are dropped', async () => {
  const app = await suite.open();
  try {
    const at = (room, rooms) => app.state({ room, rooms, members: [{ id: 'me', name: 'Яна' }] });
    await app.online({ room: 'r2', rooms: [music, games], members: [{ id: 'me', name: 'Яна' }] });
    const draft = app.page.locator('#draft');
    await draft.fill('для игр');
    await at('r1', [music, games]);
    await draft.fill('для музыки');
    await at('r1', [music]);
    await at('r2', [music, games]);
    assert.equal(await draft.inputValue(), '', 'the channel was gone meanwhile');
    await at('r1', [music, games]);
    assert.equal(await draft.inputValue(), 'для музыки', 'a listed room keeps its draft');
  } finally {
    await app.close();
  }
});
