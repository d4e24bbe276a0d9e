// Voice and call control: going on and off air, mute and deafen, a refused or
// lost microphone, and voice errors, with Chromium's fake microphone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useSuite, music, games } from './lib/app-harness.mjs';

const suite = useSuite();

const inChannel = (members = [{ id: 'me', name: 'Яна' }]) => ({ room: 'r1', rooms: [music], members });
const onAir = (app) => app.until(() => document.getElementById('voice-action').textContent === 'Выйти из эфира', null, 'on air');
// Ends the current capture's track as if the device had been unplugged.
const unplug = (app) => app.page.evaluate(() => window.__streams.at(-1).getAudioTracks()[0].dispatchEvent(new Event('ended')));

test('going on air sends "voice" with muted; mute toggles it; deafen sends nothing; leaving goes off air', async () => {
  const app = await suite.open();
  try {
    await app.online(inChannel());
    assert.equal(await app.hidden('mute'), true);
    await app.click('#voice-toggle');
    await onAir(app);
    assert.equal(await app.text('voice-title'), 'Вы в эфире');
    assert.equal(await app.hidden('mute'), false);
    assert.equal(await app.page.locator('#mute').getAttribute('aria-label'), 'Выключить микрофон');

    await app.click('#mute');
    assert.equal(await app.text('voice-title'), 'Микрофон выключен');
    assert.equal(await app.page.locator('#mute').getAttribute('aria-pressed'), 'true');
    assert.equal(await app.page.locator('#mute').getAttribute('title'), 'Включить микрофон');
    await app.click('#mute');
    await app.click('#deafen');
    assert.equal(await app.page.locator('#deafen').getAttribute('aria-pressed'), 'true');
    assert.equal(await app.page.locator('#deafen').getAttribute('aria-label'), 'Включить звук');

    await app.click('#voice-toggle');
    assert.equal(await app.text('voice-action'), 'Войти в эфир');
    assert.equal(await app.hidden('mute'), true);
    const commands = (await app.calls('Send')).map((c) => c.args[1]);
    assert.deepEqual(commands, [
      '{"type":"voice","room":"r1","enabled":true,"muted":false}',
      '{"type":"voice","room":"r1","enabled":true,"muted":true}',
      '{"type":"voice","room":"r1","enabled":true,"muted":false}',
      '{"type":"voice","room":"r1","enabled":false}',
    ]);
  } finally {
    await app.close();
  }
});

test('on air, a member whose peer connection is not yet connected reads "Соединение…"', async () => {
  const app = await suite.open();
  try {
    await app.online(inChannel());
    await app.click('#voice-toggle');
    await onAir(app);
    await app.state(inChannel([{ id: 'me', name: 'Яна', voice: 'v1', muted: true }, { id: 'f1', name: 'Антон', voice: 'v2' }]));
    const statuses = await app.page.locator('#members small').allTextContents();
    assert.deepEqual(statuses, ['Микрофон выкл.', 'Соединение…']);
  } finally {
    await app.close();
  }
});

// On air in "Музыка" with Антон, muted and deafened, when the link drops.
async function onAirWhenTheLinkDrops(app, fields = inChannel()) {
  const members = [{ id: 'me', name: 'Яна', voice: 'v1' }, { id: 'f1', name: 'Антон', voice: 'v2' }];
  await app.online(fields);
  if (!fields.call) await app.click('#voice-toggle'); // a call goes on air by itself
  await app.until(() => !document.getElementById('mute').hidden, null, 'on air');
  await app.state({ ...fields, members });
  await app.click('#mute');
  await app.click('#deafen');
  await app.emit({ type: 'offline' });
  await app.tick(1000); // the first attempt
  return members;
}

const pressed = (app, id) => app.page.locator('#' + id).getAttribute('aria-pressed');
const peersPlaying = (app) => app.page.evaluate(() => document.querySelectorAll('audio').length);

test('a drop keeps the user on air; the first snapshot resumes the stay the server held, with mute and deafen', async () => {
  const app = await suite.open();
  try {
    const members = await onAirWhenTheLinkDrops(app);
    assert.equal(await app.text('voice-title'), 'Нет связи с сервером — переподключаемся…');
    assert.equal(await peersPlaying(app), 1, 'the peer plays on while the chat link is down');

    await app.online({ ...inChannel(members), members });
    assert.equal(await app.text('voice-action'), 'Выйти из эфира');
    assert.equal(await pressed(app, 'mute'), 'true');
    assert.equal(await pressed(app, 'deafen'), 'true');
    assert.equal(await peersPlaying(app), 1, 'the same peer, never dropped');
    assert.deepEqual((await app.sentOf('voice')).at(-1), { type: 'voice', room: 'r1', enabled: true, muted: true, voice: 'v1' });
    assert.deepEqual(await app.sentOf('join'), []);
  } finally {
    await app.close();
  }
});

test('a stay the server let go: back into the channel and on air anew, with no click', async () => {
  const app = await suite.open();
  try {
    await onAirWhenTheLinkDrops(app, { ...inChannel(), rooms: [music, games] });
    await app.online({ room: '', rooms: [music, games] });
    assert.deepEqual(await app.sentOf('join'), [{ type: 'join', room: 'r1' }]);
    assert.equal(await app.text('voice-action'), 'Выйти из эфира', 'the microphone is kept meanwhile');

    await app.state({ room: 'r1', rooms: [music, games], members: [{ id: 'me', name: 'Яна' }, { id: 'f1', name: 'Антон', voice: 'v2' }] });
    assert.deepEqual((await app.sentOf('voice')).at(-1), { type: 'voice', room: 'r1', enabled: true, muted: true });
    assert.equal(await peersPlaying(app), 0, 'the old peers went with the old voice id');
    await app.state({ room: 'r1', rooms: [music, games], members: [{ id: 'me', name: 'Яна', voice: 'v3' }, { id: 'f1', name: 'Антон', voice: 'v2' }] });
    assert.equal(await peersPlaying(app), 1, 'a new peer for the new stay');
    assert.equal(await pressed(app, 'deafen'), 'true');
  } finally {
    await app.close();
  }
});

test('a held stay on its way back into its channel is let go quietly when the person opens another one', async () => {
  const app = await suite.open();
  try {
    await onAirWhenTheLinkDrops(app, { ...inChannel(), rooms: [music, games] });
    await app.online({ room: '', rooms: [music, games] });
    assert.deepEqual(await app.sentOf('join'), [{ type: 'join', room: 'r1' }]);
    await app.state({ room: 'r2', rooms: [music, games], members: [{ id: 'me', name: 'Яна' }] });
    assert.equal(await app.text('voice-action'), 'Войти в эфир');
    assert.equal(await app.noticeText(), null);
    assert.equal((await app.sentOf('voice')).filter((v) => v.room === 'r2').length, 0);
  } finally {
    await app.close();
  }
});

// Each ends off air with its reason shown once the link is back (or, for a
// drop over a minute, at the attempt that finds it too long).
const givenUp = [
  {
    what: 'the channel is gone',
    back: { room: '', rooms: [games] },
    text: 'Канал больше недоступен — вы вне эфира',
  },
  {
    what: 'the call ended meanwhile',
    fields: { room: 'k1', rooms: [music], call: { name: 'Антон', waiting: false } },
    back: { room: '', rooms: [music] },
    text: 'Звонок завершён',
  },
  {
    what: 'the link was down for over a minute',
    downMs: 75000, // the attempts at 1, 3, 7, 15, 30, 45, 60 and 75 s after the drop
    back: { room: 'r1', rooms: [music] },
    text: 'Связи с сервером не было больше минуты — вы вне эфира',
  },
];

for (const c of givenUp) {
  test(`a held stay is let go when ${c.what}`, async () => {
    const app = await suite.open();
    try {
      await onAirWhenTheLinkDrops(app, c.fields);
      for (let waited = 1000; waited < (c.downMs ?? 0);) {
        const delay = Math.min(15000, 1000 * 2 ** Math.min((await app.calls('Connect')).length - 1, 4));
        await app.settle('Connect', false, 'Не удалось подключиться к серверу');
        await app.tick(delay);
        waited += delay;
      }
      if (c.back) await app.online(c.back);
      assert.equal(await app.text('voice-action'), 'Войти в эфир');
      assert.equal(await app.hidden('mute'), true);
      assert.equal(await app.noticeText(), c.text);
      assert.equal((await app.sentOf('voice')).some((v) => v.enabled && v.voice), false);
    } finally {
      await app.close();
    }
  });
}

test('a room change takes the user off air without a "voice" command', async () => {
  const app = await suite.open();
  try {
        await app.online({ ...inChannel(), rooms: [music, games] });
    await app.click('#voice-toggle');
    await onAir(app);
    await app.state({ room: 'r2', rooms: [music, games], members: [{ id: 'me', name: 'Яна' }] });
    assert.equal(await app.text('voice-action'), 'Войти в эфир');
    assert.equal((await app.sentOf('voice')).length, 1);
  } finally {
    await app.close();
  }
});

test('a refused microphone: in a channel only the text; a call goes on listening, the text in its title', async () => {
  const refusalText = 'Разрешите доступ к микрофону в настройках приватности системы';
  const app = await suite.open();
  try {
    await app.page.evaluate(() => {
      window.__refuseMicrophone = 'NotAllowedError';
    });
    await app.online(inChannel());
    await app.click('#voice-toggle');
    await app.until(() => !document.getElementById('notice').hidden, null, 'notice');
    assert.equal(await app.noticeText(), refusalText);
    assert.equal(await app.text('voice-action'), 'Войти в эфир');
    assert.deepEqual(await app.sent(), []);

    await app.tick(6000);
    await app.state({ room: 'c1', rooms: [music], call: { name: 'Звонок', waiting: false }, members: [{ id: 'me', name: 'Яна' }] });
    await app.until((text) => document.getElementById('voice-title').textContent === text, refusalText, 'the text in the title');
    assert.deepEqual(await app.sent(), [{ type: 'voice', room: 'c1', enabled: true, muted: true }]);
    assert.equal(await app.noticeText(), null, 'no notice that would vanish');
  } finally {
    await app.close();
  }
});

test('without a microphone, calling and joining a call go on listening only, the reason in the title until the call ends', async () => {
  const call = { room: 'c1', rooms: [music] };
  const moments = [
    { name: 'calling', snapshot: { ...call, call: { name: 'Антон', waiting: true }, members: [{ id: 'me', name: 'Яна' }] } },
    {
      name: 'joining',
      snapshot: { ...call, call: { name: 'Антон', waiting: false }, members: [{ id: 'f1', name: 'Антон', voice: 'v2' }, { id: 'me', name: 'Яна' }] },
    },
  ];
  const refusals = [
    { refusal: 'NotFoundError', text: 'Микрофон не найден. Проверьте подключение устройства' },
    { refusal: 'NotAllowedError', text: 'Разрешите доступ к микрофону в настройках приватности системы' },
  ];
  for (const { name, snapshot } of moments) {
    for (const { refusal, text } of refusals) {
      const which = `${name}, ${refusal}`;
      const app = await suite.open();
      try {
        await app.page.evaluate((r) => {
          window.__refuseMicrophone = r;
        }, refusal);
        await app.online(snapshot);
        await app.until((t) => document.getElementById('voice-title').textContent === t, text, `the reason (${which})`);
        assert.deepEqual(await app.sent(), [{ type: 'voice', room: 'c1', enabled: true, muted: true }], which);
        assert.equal(await app.text('voice-action'), 'Завершить звонок', which);
        assert.equal(await app.hidden('mute'), true, `${which}: no microphone to turn on`);
        assert.equal(await app.hidden('deafen'), false, which);

        await app.tick(10000);
        assert.equal(await app.text('voice-title'), text, `${which}: the reason outlasts a notice`);
        assert.equal(await app.page.locator('#voice-title.reason').count(), 1, which);
        assert.deepEqual(await app.sentOf('hangup'), [], which);

        await app.state({ rooms: [music] });
        assert.equal(await app.text('voice-title'), 'Вне эфира', `${which}: gone with the call`);
        assert.equal(await app.page.locator('#voice-title.reason').count(), 0, which);
      } finally {
        await app.close();
      }
    }
  }
});

test('a lost microphone: in a channel "voice" off air and the notice; in a call "hangup"', async () => {
  const lostText = 'Микрофон отключён. Выберите устройство и войдите в эфир снова';
  const app = await suite.open();
  try {
    await app.online(inChannel());
    await app.click('#voice-toggle');
    await onAir(app);
    await unplug(app);
    await app.tick(0);
    assert.equal(await app.noticeText(), lostText);
    assert.deepEqual((await app.sent()).at(-1), { type: 'voice', room: 'r1', enabled: false });
    assert.equal(await app.text('voice-action'), 'Войти в эфир');

    await app.state({ room: 'c1', rooms: [music], call: { name: 'Звонок', waiting: false }, members: [{ id: 'me', name: 'Яна' }] });
    await app.until(() => window.__streams.length === 2 && document.getElementById('mute').hidden === false, null, 'call audio');
    await app.tick(6000);
    await unplug(app);
    await app.tick(0);
    assert.deepEqual((await app.sent()).at(-1), { type: 'hangup', room: 'c1' });
    assert.equal(await app.noticeText(), lostText);
  } finally {
    await app.close();
  }
});

test('ending a call while its microphone is still being captured discards the late capture quietly', async () => {
  const app = await suite.open();
  try {
    await app.page.evaluate(() => {
      window.__holdCaptures = true;
    });
    await app.online({ room: 'c1', rooms: [music], call: { name: 'Звонок', waiting: true }, members: [{ id: 'me', name: 'Яна' }] });
    await app.until(() => window.__heldCaptures.length === 1, null, 'capture requested');
    assert.equal(await app.text('voice-action'), 'Завершить звонок');
    assert.equal(await app.disabled('voice-toggle'), false, 'a call can be ended at once');
    await app.click('#voice-toggle');
    assert.deepEqual(await app.sent(), [{ type: 'hangup', room: 'c1' }]);

    await app.state({ rooms: [music] });
    assert.equal(await app.noticeText(), 'Звонок завершён');
    await app.page.evaluate(() => window.__heldCaptures.forEach((release) => release()));
    await app.until(() => window.__streams.length === 1 && window.__streams[0].getAudioTracks()[0].readyState === 'ended', null, 'late capture stopped');
    assert.deepEqual(await app.sent(), [{ type: 'hangup', room: 'c1' }], 'no "voice" for the late capture');
    assert.equal(await app.noticeText(), 'Звонок завершён', 'no error shown');
    assert.equal(await app.hidden('mute'), true);
  } finally {
    await app.close();
  }
});

test('a "voice" error during a call stops the engine, hangs up, then shows the text', async () => {
  const app = await suite.open();
  try {
    await app.online({ room: 'c1', rooms: [music], call: { name: 'Звонок', waiting: true }, members: [{ id: 'me', name: 'Яна' }] });
    await app.until(() => document.getElementById('mute').hidden === false, null, 'call audio');
    await app.emit({ type: 'error', command: 'voice', text: 'Голос недоступен' });
    assert.equal(await app.hidden('mute'), true);
    assert.deepEqual((await app.sent()).at(-1), { type: 'hangup', room: 'c1' });
    assert.equal(await app.noticeText(), 'Голос недоступен');

    await app.click('#voice-toggle');
    assert.deepEqual((await app.sent()).at(-1), { type: 'hangup', room: 'c1' }, 'the voice button ends a call');
    assert.equal((await app.sentOf('hangup')).length, 2);
  } finally {
    await app.close();
  }
});

test('an ICE list the browser refuses costs only voice: the snapshot still updates rooms, badge and ringing calls', async () => {
  const refused = [
    { name: 'TURN without credentials', servers: [{ urls: 'turn:127.0.0.1:3478' }] },
    { name: 'unparsable URL', servers: [{ urls: 'not a url' }] },
    { name: 'entry without urls', servers: [{ username: 'u', credential: 'c' }] },
  ];
  const app = await suite.open();
  try {
    await app.online(inChannel());
    await app.click('#voice-toggle');
    await onAir(app);
    for (const [i, { name, servers }] of refused.entries()) {
      await app.emit({ type: 'ice', servers });
      await app.state({
        room: 'r1',
        rooms: [music, { ...games, count: i + 5 }],
        members: [{ id: 'me', name: 'Яна', voice: 'v1' }, { id: 'f1', name: 'Антон', voice: `v${i + 2}` }],
        requests: [{ id: 'p1', name: 'Пётр', email: 'petr@gmail.com' }],
        incoming: [{ id: `c${i}`, name: `Звонок ${i}` }],
      });
      assert.equal(await app.noticeText(), 'Не удалось настроить голосовую связь', name);
      assert.equal(await app.page.locator('#rooms .room .number').nth(1).textContent(), String(i + 5), name);
      assert.equal(await app.text('request-count'), '1', name);
      assert.deepEqual(await app.page.locator('#incoming .ring').allTextContents(), [`З${i}Входящий звонокЗвонок ${i}ПринятьОтклонить`], name);
      assert.equal(await app.text('network'), 'В сети', name);
      assert.equal(await app.text('voice-action'), 'Выйти из эфира', name);
      await app.tick(6000);
    }
  } finally {
    await app.close();
  }
});

test('an overtaken start, granted or refused, leaves the voice button to the newer start still under way', async () => {
  for (const refusal of [null, 'NotAllowedError']) {
    const app = await suite.open();
    try {
      await app.page.evaluate(() => {
        window.__holdCaptures = true;
      });
      await app.online({ ...inChannel(), rooms: [music, games] });
      await app.click('#voice-toggle');
      await app.until(() => window.__heldCaptures.length === 1, null, 'first capture requested');
      // The room change stops the engine; going on air in the new room overtakes the first start.
      await app.state({ room: 'r2', rooms: [music, games], members: [{ id: 'me', name: 'Яна' }] });
      await app.click('#voice-toggle');
      await app.until(() => window.__heldCaptures.length === 2, null, 'second capture requested');

      await app.page.evaluate((name) => {
        window.__refuseMicrophone = name;
        window.__heldCaptures[0]();
      }, refusal);
      const settled = refusal
        ? () => window.__captures === 2 && window.__streams.length === 0
        : () => window.__streams.length === 1 && window.__streams[0].getAudioTracks()[0].readyState === 'ended';
      await app.until(settled, null, 'the first start over');
      await app.tick();
      assert.equal(await app.text('voice-action'), 'Подключение…', String(refusal));
      assert.equal(await app.disabled('voice-toggle'), true, String(refusal));
      assert.equal(await app.noticeText(), null, String(refusal));

      await app.page.evaluate(() => {
        window.__refuseMicrophone = null;
        window.__heldCaptures[1]();
      });
      await onAir(app);
      assert.deepEqual(await app.sentOf('voice'), [{ type: 'voice', room: 'r2', enabled: true, muted: false }], String(refusal));
    } finally {
      await app.close();
    }
  }
});
