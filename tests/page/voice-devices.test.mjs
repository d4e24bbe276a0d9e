// The voice engine's capture, device changes and going off air, in real pages
// of Debian's chromium with the fake microphone, meshed through the test relay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePeerBrowser, Relay, WAIT, ROOM, goOnAir, waitConnected, meshOf } from './fixtures/voice/relay.mjs';

const env = usePeerBrowser();

// Which track each peer's sender carries, against the current and a given capture.
function senderTracks(page) {
  return page.evaluate(() => {
    const current = window.engine.stream?.getAudioTracks()[0];
    return [...window.engine.peers.values()].map(({ sender }) => (sender.track === current ? 'current' : sender.track?.readyState ?? 'none'));
  });
}

test('capture asks for the configured microphone; refusals keep their names and change nothing', async () => {
  const relay = new Relay(env.browser, env.origin);
  try {
    const { page } = await relay.join('solo', ['a']);
    const cases = [
      {
        name: 'default device',
        prefs: { input: '', noise: false, output: '', volume: 100 },
        constraints: { audio: { echoCancellation: true, noiseSuppression: false, autoGainControl: true }, video: false },
        error: null,
      },
      {
        name: 'missing device, no fallback',
        prefs: { input: 'no-such-microphone', noise: true, output: '', volume: 100 },
        constraints: { audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true, deviceId: { exact: 'no-such-microphone' } }, video: false },
        error: 'OverconstrainedError',
      },
    ];
    for (const { name, prefs, constraints, error } of cases) {
      const outcome = await page.evaluate(async (p) => {
        window.prefs = p;
        window.requested = [];
        const failure = await window.engine.start('room-1').then(() => null, (e) => e.name);
        const result = { failure, requested: window.requested, onAir: window.engine.stream !== null, room: window.engine.room };
        window.engine.stop();
        return result;
      }, prefs);
      assert.deepEqual(outcome.requested, [constraints], name);
      assert.equal(outcome.failure, error, name);
      assert.equal(outcome.onAir, !error, name);
      assert.equal(outcome.room, error ? '' : ROOM, name);
    }

    const unavailable = await page.evaluate(async () => {
      navigator.mediaDevices.getUserMedia = undefined;
      return window.engine.start('room-1').then(() => 'started', (e) => e.message);
    });
    assert.equal(unavailable, 'Система не предоставила доступ к микрофону');
  } finally {
    await relay.close();
  }
});

test('a call listens past a missing, refused or unavailable microphone, not past a busy one', async () => {
  const relay = new Relay(env.browser, env.origin);
  try {
    const { page } = await relay.join('solo', ['a']);
    const cases = [
      { name: 'none found', refusal: 'NotFoundError', listens: true },
      { name: 'not allowed', refusal: 'NotAllowedError', listens: true },
      { name: 'chosen one gone', refusal: 'OverconstrainedError', listens: true },
      { name: 'no capture at all', refusal: 'no getUserMedia', listens: true },
      { name: 'busy elsewhere', refusal: 'NotReadableError', listens: false },
    ];
    for (const { name, refusal, listens } of cases) {
      const outcome = await page.evaluate(async (r) => {
        const capture = navigator.mediaDevices.getUserMedia;
        if (r === 'no getUserMedia') navigator.mediaDevices.getUserMedia = undefined;
        else window.refusal = r;
        const failure = await window.engine.start('room-1', { listenIfRefused: true }).then(() => null, (e) => e.name);
        const result = { failure, onAir: window.engine.stream !== null, refused: window.engine.refusal !== null };
        window.engine.stop();
        navigator.mediaDevices.getUserMedia = capture;
        window.refusal = null;
        return result;
      }, refusal);
      assert.deepEqual(outcome, { failure: listens ? null : refusal, onAir: listens, refused: listens }, name);
    }
  } finally {
    await relay.close();
  }
});

test('a "voice" that cannot be sent fails start and leaves the capture for the caller to stop', async () => {
  const relay = new Relay(env.browser, env.origin);
  try {
    const member = await relay.join('solo', ['a']);
    member.offline = true;
    const outcome = await member.page.evaluate(async () => {
      const failure = await window.engine.start('room-1').then(() => null, (e) => e.message);
      return { failure, onAir: window.engine.stream !== null };
    });
    assert.deepEqual(outcome, { failure: 'Нет соединения с сервером', onAir: true });
  } finally {
    await relay.close();
  }
});

test('another microphone moves every sender to the new track without renegotiating', async () => {
  const { relay, members: [low] } = await meshOf(env.browser, env.origin, ['a', 'b', 'c']);
  try {
    const offersBefore = relay.offers().length;
    const outcome = await low.page.evaluate(async () => {
      const old = window.engine.stream;
      const captures = window.captured.length;
      await window.engine.applyDevices({ ...window.prefs, noise: false, volume: 30 });
      return {
        newCapture: window.captured.length === captures + 1 && window.engine.stream === window.captured.at(-1),
        oldTracks: old.getTracks().map((t) => t.readyState),
        volumes: [...document.querySelectorAll('audio')].map((a) => a.volume),
        meter: window.engine.capture.meter !== null,
      };
    });
    assert.deepEqual(outcome, { newCapture: true, oldTracks: ['ended'], volumes: [0.3, 0.3], meter: true });
    assert.deepEqual(await senderTracks(low.page), ['current', 'current']);
    await waitConnected(low, 2);
    await relay.idle();
    assert.equal(relay.offers().length, offersBefore);

    // The replaced capture ending is none of the engine's business; the current one is.
    const lost = await low.page.evaluate(() => {
      window.captured.at(-2).getAudioTracks()[0].dispatchEvent(new Event('ended'));
      const afterOld = window.lostCalls;
      window.engine.stream.getAudioTracks()[0].dispatchEvent(new Event('ended'));
      return [afterOld, window.lostCalls];
    });
    assert.deepEqual(lost, [0, 1]);
  } finally {
    await relay.close();
  }
});

test('a failing track replacement puts every sender back and stops the new capture', async () => {
  const { relay, members: [low] } = await meshOf(env.browser, env.origin, ['a', 'b', 'c']);
  try {
    const outcome = await low.page.evaluate(async () => {
      const old = window.engine.stream;
      // A closed connection refuses replaceTrack: the other sender must not keep the new track.
      window.engine.peers.get('c').pc.close();
      const failure = await window.engine.applyDevices({ ...window.prefs, noise: false }).then(() => null, (e) => e.name);
      return {
        failure,
        kept: window.engine.stream === old,
        oldTrack: old.getAudioTracks()[0].readyState,
        newTracks: window.captured.at(-1).getTracks().map((t) => t.readyState),
      };
    });
    assert.deepEqual(outcome, { failure: 'InvalidStateError', kept: true, oldTrack: 'live', newTracks: ['ended'] });
    const tracks = await senderTracks(low.page);
    assert.equal(tracks[0], 'current');
  } finally {
    await relay.close();
  }
});

test('a peer that arrives while the senders are being switched gets the new track in the second pass', async () => {
  const relay = new Relay(env.browser, env.origin);
  try {
    const low = await relay.join('low', ['a']);
    const high = await relay.join('high', ['b']);
    await goOnAir(low);
    await goOnAir(high);
    await relay.idle();
    await waitConnected(low, 1);

    await low.page.evaluate(() => {
      // Holds the first switch of the existing sender so that a peer can join meanwhile.
      const { sender } = window.engine.peers.get('b');
      const replaceTrack = sender.replaceTrack.bind(sender);
      const held = new Promise((resolve) => { window.release = resolve; });
      sender.replaceTrack = async (track) => {
        window.switching = true;
        await held;
        return replaceTrack(track);
      };
      window.changing = window.engine.applyDevices({ ...window.prefs, noise: false });
    });
    await low.page.waitForFunction(() => window.switching === true, null, WAIT);
    const late = await relay.join('late', ['c']);
    await goOnAir(late);
    await relay.idle();
    assert.deepEqual(await senderTracks(low.page), ['current', 'current'], 'the new peer starts with the old track');

    await low.page.evaluate(async () => {
      window.release();
      await window.changing;
    });
    assert.equal(await low.page.evaluate(() => window.engine.stream === window.captured.at(-1)), true);
    assert.deepEqual(await senderTracks(low.page), ['current', 'current']);
    await waitConnected(low, 2);
  } finally {
    await relay.close();
  }
});

test('volume or output alone never recaptures; an unknown output device fails the change with its own text', async () => {
  const { relay, members: [low] } = await meshOf(env.browser, env.origin, ['a', 'b', 'c']);
  try {
    const outcome = await low.page.evaluate(async () => {
      const captures = window.captured.length;
      await window.engine.applyDevices({ ...window.prefs, volume: 55 });
      const volumes = [...document.querySelectorAll('audio')].map((a) => a.volume);
      const failure = await window.engine.applyDevices({ ...window.prefs, output: 'no-such-speaker' }).then(() => null, (e) => e.message);
      return { recaptured: window.captured.length !== captures, volumes, failure };
    });
    assert.deepEqual(outcome, { recaptured: false, volumes: [0.55, 0.55], failure: 'Устройство вывода звука недоступно. Выберите другое в настройках' });
  } finally {
    await relay.close();
  }
});

test('the second replacement pass and the output step wait for every peer before they fail', async () => {
  const { relay, members: [low] } = await meshOf(env.browser, env.origin, ['a', 'b', 'c']);
  const cases = [
    { step: 'replace', change: { noise: false }, failure: 'refused' },
    { step: 'output', change: { output: 'no-such-speaker' }, failure: 'Устройство вывода звука недоступно. Выберите другое в настройках' },
  ];
  try {
    for (const { step, change, failure } of cases) {
      const order = await low.page.evaluate(async ([kind, changes]) => {
        const order = [];
        let release;
        let refused;
        const held = new Promise((resolve) => { release = resolve; });
        const refusal = new Promise((resolve) => { refused = resolve; });
        // In each step peer b is held and peer c fails; each returns its undo.
        const stubs = {
          replace({ sender }, id) {
            const replaceTrack = sender.replaceTrack.bind(sender);
            let calls = 0;
            sender.replaceTrack = async (track) => {
              calls += 1;
              if (calls === 2 && id === 'b') await held;
              if (calls === 2 && id === 'c') {
                refused();
                throw new Error('refused');
              }
              return replaceTrack(track);
            };
            return () => { delete sender.replaceTrack; };
          },
          output({ audio }, id) {
            const setSinkId = audio.setSinkId.bind(audio);
            if (id === 'b') audio.setSinkId = async () => { await held; };
            if (id === 'c') audio.setSinkId = (sink) => setSinkId(sink).finally(refused);
            return () => { delete audio.setSinkId; };
          },
        };
        const parts = kind === 'output' ? window.engine.output.voices : window.engine.peers;
        const undo = [...parts].map(([id, part]) => stubs[kind](part, id));
        const changing = window.engine.applyDevices({ ...window.prefs, ...changes })
          .then(() => order.push('completed'), (e) => order.push(e.message));
        await refusal;
        // A failure that does not wait for the held peer has arrived by the next task.
        await new Promise((resolve) => setTimeout(resolve, 0));
        order.push('released');
        release();
        await changing;
        undo.forEach((restore) => restore());
        return order;
      }, [step, change]);
      assert.deepEqual(order, ['released', failure], step);
    }
  } finally {
    await relay.close();
  }
});

test('a device change overtaken by stop discards its capture', async () => {
  const { relay, members: [low] } = await meshOf(env.browser, env.origin, ['a', 'b']);
  try {
    const outcome = await low.page.evaluate(async () => {
      window.gate = new Promise((resolve) => { window.openGate = resolve; });
      const changing = window.engine.applyDevices({ ...window.prefs, noise: false });
      window.engine.stop();
      window.openGate();
      const failure = await changing.then(() => null, (e) => e.message);
      return { failure, onAir: window.engine.stream !== null, newTracks: window.captured.at(-1).getTracks().map((t) => t.readyState) };
    });
    assert.deepEqual(outcome, { failure: null, onAir: false, newTracks: ['ended'] });
  } finally {
    await relay.close();
  }
});

test('stop leaves the mesh, resets mute and deafen and keeps the ICE servers; sync needs a capture and an own id', async () => {
  const { relay, members: [low] } = await meshOf(env.browser, env.origin, ['a', 'b']);
  try {
    const members = [{ id: 'x', voice: 'a' }, { id: 'y', voice: 'b' }, { id: 'z', voice: 'c' }];
    const outcome = await low.page.evaluate((list) => {
      const { engine } = window;
      engine.servers = [{ urls: 'stun:127.0.0.1:3478' }];
      engine.sync('', list);
      const afterEmptyOwn = [...engine.peers.keys()];
      engine.mute(true);
      engine.deafen(true);
      const tracks = engine.stream.getTracks();
      const changes = window.changes;
      engine.stop();
      engine.sync('a', list);
      return {
        afterEmptyOwn,
        peers: engine.peers.size,
        elements: document.querySelectorAll('audio').length,
        tracks: tracks.map((t) => t.readyState),
        state: [engine.stream, engine.capture.meter, engine.capture.meterContext, engine.output.context, engine.own, engine.room, engine.muted, engine.deaf],
        servers: engine.servers,
        changed: window.changes - changes,
      };
    }, members);
    assert.deepEqual(outcome, {
      afterEmptyOwn: ['b'],
      peers: 0,
      elements: 0,
      tracks: ['ended'],
      state: [null, null, null, null, '', '', false, false],
      servers: [{ urls: 'stun:127.0.0.1:3478' }],
      changed: 1,
    });
  } finally {
    await relay.close();
  }
});
