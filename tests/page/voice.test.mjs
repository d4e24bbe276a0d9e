// The voice engine in real pages of Debian's chromium with the fake microphone.
// A relay in the test plays the chat server: it hands out voice ids, publishes
// the member list and delivers each "signal" only to the member it names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePeerBrowser, Relay, WAIT, ROOM, goOnAir, waitConnected, meshOf, until } from './fixtures/voice/relay.mjs';

const env = usePeerBrowser();

test('a mesh of three: only the lower voice id offers, everyone connects and plays the others', async () => {
  // "10" sorts before "9" as text: the comparison must not be numeric.
  const { relay, members } = await meshOf(env.browser, env.origin, ['9', '10', 'b']);
  try {
    const offers = relay.offers();
    assert.equal(offers.length, 3);
    for (const offer of offers) assert.ok(offer.from < offer.to, `${offer.from} offered to ${offer.to}`);
    assert.deepEqual(offers.map((o) => `${o.from}>${o.to}`).sort(), ['10>9', '10>b', '9>b']);
    for (const signal of relay.signals) {
      assert.equal(signal.room, ROOM);
      assert.deepEqual(Object.keys(signal), ['type', 'room', 'from', 'to', 'data']);
      assert.equal(Object.keys(signal.data).length, 1);
    }
    const first = members[0].page;
    const voice = await first.evaluate(() => window.sent.find((c) => c.type === 'voice'));
    assert.deepEqual(voice, { type: 'voice', room: ROOM, enabled: true, muted: false });
    const audio = await first.evaluate(() => [...document.querySelectorAll('audio')]
      .map((a) => ({ hidden: a.hidden, autoplay: a.autoplay, playing: !a.paused, source: a.srcObject !== null })));
    assert.deepEqual(audio, Array(2).fill({ hidden: true, autoplay: true, playing: true, source: true }));
    for (const member of members) assert.deepEqual(await member.page.evaluate(() => window.reports), []);
  } finally {
    await relay.close();
  }
});

// What the views show of the engine, they read from the model.
test('the model follows what the engine reports: each peer\'s link, the own id, mute, deafen, and off air', async () => {
  const { relay, members: [low, high] } = await meshOf(env.browser, env.origin, ['a', 'b']);
  const voiceOf = (member) => member.page.evaluate(() => ({ ...window.model.voice, links: Object.fromEntries(window.model.voice.links) }));
  try {
    await low.page.waitForFunction(() => window.model.voice.links.get('b') === 'connected', null, WAIT);
    assert.deepEqual(await voiceOf(low), { onAir: true, refusal: null, muted: false, live: true, deaf: false, own: 'a', links: { b: 'connected' } });

    await low.page.evaluate(() => {
      window.engine.mute(true);
      window.engine.deafen(true);
    });
    assert.deepEqual(await voiceOf(low), { onAir: true, refusal: null, muted: true, live: false, deaf: true, own: 'a', links: { b: 'connected' } });

    await high.page.evaluate(() => window.engine.stop());
    relay.leave(high);
    await relay.idle();
    assert.deepEqual((await voiceOf(low)).links, {}, 'a peer that left is no link');

    await low.page.evaluate(() => window.engine.stop());
    assert.deepEqual(await voiceOf(low), { onAir: false, refusal: null, muted: false, live: true, deaf: false, own: '', links: {} });
  } finally {
    await relay.close();
  }
});

test('candidates that come before the offer wait in pending and are added once it is applied', async () => {
  const relay = new Relay(env.browser, env.origin);
  try {
    const low = await relay.join('low', ['a']);
    const high = await relay.join('high', ['b']);
    relay.holdDescriptions = true;
    await goOnAir(low);
    await goOnAir(high);
    await high.page.waitForFunction(() => window.engine.peers.get('a')?.pending.length > 0, null, WAIT);
    const held = await high.page.evaluate(() => window.engine.peers.get('a').pending.map((c) => c.candidate));
    const sent = relay.signals.filter((s) => s.from === 'a' && s.data.candidate).map((s) => s.data.candidate.candidate);
    assert.deepEqual(held, sent.slice(0, held.length), 'held in arrival order');
    relay.release();
    await relay.idle();
    await waitConnected(low, 1);
    await waitConnected(high, 1);
    assert.equal(await high.page.evaluate(() => window.engine.peers.get('a').pending.length), 0);
    assert.deepEqual(await high.page.evaluate(() => window.reports), []);
  } finally {
    await relay.close();
  }
});

test('stop while the capture is pending discards it and sends nothing', async () => {
  const relay = new Relay(env.browser, env.origin);
  try {
    const { page } = await relay.join('solo', ['a']);
    const outcome = await page.evaluate(async () => {
      const starting = window.engine.start('room-1');
      window.engine.stop();
      await starting;
      return {
        sent: window.sent,
        onAir: window.engine.stream !== null,
        tracks: window.captured.flatMap((s) => s.getTracks().map((t) => t.readyState)),
      };
    });
    assert.deepEqual(outcome, { sent: [], onAir: false, tracks: ['ended'] });
  } finally {
    await relay.close();
  }
});

test('a rejoin with a new voice id replaces the peer and negotiates from the start', async () => {
  const relay = new Relay(env.browser, env.origin);
  try {
    const low = await relay.join('low', ['a']);
    const high = await relay.join('high', ['b1', 'b2']);
    await goOnAir(low);
    await goOnAir(high);
    await relay.idle();
    await waitConnected(low, 1);
    await low.page.evaluate(() => { window.before = window.engine.peers.get('b1'); });

    await high.page.evaluate(() => window.engine.stop());
    relay.leave(high);
    await relay.idle();
    assert.deepEqual(await low.page.evaluate(() => ({
      peers: window.engine.peers.size,
      closed: window.before.pc.signalingState,
      elements: document.querySelectorAll('audio').length,
    })), { peers: 0, closed: 'closed', elements: 0 });

    await goOnAir(high);
    await relay.idle();
    await waitConnected(low, 1);
    await waitConnected(high, 1);
    const after = await low.page.evaluate(() => ({
      ids: [...window.engine.peers.keys()],
      attempts: window.engine.peers.get('b2').attempts,
      elements: document.querySelectorAll('audio').length,
    }));
    assert.deepEqual(after, { ids: ['b2'], attempts: 0, elements: 1 });
    assert.deepEqual(relay.offers().map((o) => `${o.from}>${o.to}`), ['a>b1', 'a>b2']);
  } finally {
    await relay.close();
  }
});

test('mute disables the track without stopping it or renegotiating; level reads 0', async () => {
  const { relay, members: [low, high] } = await meshOf(env.browser, env.origin, ['a', 'b']);
  try {
    // The fake microphone beeps, so a working meter shows some level soon.
    await low.page.waitForFunction(() => window.engine.level() > 0, null, WAIT);
    const sentBefore = await low.page.evaluate(() => window.sent.length);
    const muted = await low.page.evaluate(() => {
      window.engine.mute(true);
      const track = window.engine.stream.getAudioTracks()[0];
      return { enabled: track.enabled, state: track.readyState, level: window.engine.level(), muted: window.engine.muted };
    });
    assert.deepEqual(muted, { enabled: false, state: 'live', level: 0, muted: true });
    await waitConnected(low, 1);
    await waitConnected(high, 1);
    assert.equal(await low.page.evaluate(() => window.sent.length), sentBefore);
    assert.equal(relay.offers().length, 1);

    await low.page.evaluate(() => window.engine.mute(false));
    assert.equal(await low.page.evaluate(() => window.engine.stream.getAudioTracks()[0].enabled), true);
  } finally {
    await relay.close();
  }
});

test('deafen mutes every peer element locally; hearing again restarts playback', async () => {
  const { relay, members: [low] } = await meshOf(env.browser, env.origin, ['a', 'b', 'c']);
  try {
    const sentBefore = await low.page.evaluate(() => window.sent.length);
    const deaf = await low.page.evaluate(() => {
      window.engine.deafen(true);
      return [...document.querySelectorAll('audio')].map((a) => a.muted);
    });
    assert.deepEqual(deaf, [true, true]);
    // As after a refused autoplay: hearing again must start playback itself.
    await low.page.evaluate(() => {
      for (const audio of document.querySelectorAll('audio')) audio.pause();
      window.engine.deafen(false);
    });
    await low.page.waitForFunction(() => [...document.querySelectorAll('audio')].every((a) => !a.muted && !a.paused), null, WAIT);
    assert.equal(await low.page.evaluate(() => window.sent.length), sentBefore);
    assert.deepEqual(await low.page.evaluate(() => window.reports), []);
  } finally {
    await relay.close();
  }
});

test('level is 4 x RMS of the samples, capped at 1', async () => {
  const relay = new Relay(env.browser, env.origin);
  try {
    const { page } = await relay.join('meter', ['a']);
    const square = (step, count = 256) => Array.from({ length: 256 }, (_, i) => (i < count ? 128 + (i % 2 ? step : -step) : 128));
    // 203 samples at +-13 and 53 at +-12 give an RMS of 0.09999 of full scale.
    const nearTenth = Array.from({ length: 256 }, (_, i) => 128 + (i % 2 ? 1 : -1) * (i < 203 ? 13 : 12));
    const cases = [
      { name: 'silence', samples: square(0), level: 0 },
      { name: 'RMS 0.125', samples: square(16), level: 0.5 },
      { name: 'RMS 0.1', samples: nearTenth, level: 0.4 },
      { name: 'RMS 0.25', samples: square(32), level: 1 },
      { name: 'full scale', samples: Array.from({ length: 256 }, (_, i) => (i % 2 ? 255 : 0)), level: 1 },
    ];
    for (const { name, samples, level } of cases) {
      const measured = await page.evaluate((values) => {
        // Stands in for the analyser so the input is exactly known.
        window.engine.capture.meter = { getByteTimeDomainData: (buffer) => buffer.set(values) };
        window.engine.capture.samples = new Uint8Array(256);
        return window.engine.level();
      }, samples);
      assert.ok(Math.abs(measured - level) < 1e-3, `${name}: ${measured}`);
    }
    const whenMuted = await page.evaluate(() => { window.engine.muted = true; return window.engine.level(); });
    assert.equal(whenMuted, 0);
  } finally {
    await relay.close();
  }
});

test('a signal from an unknown voice id or addressed to another is ignored', async () => {
  const { relay, members: [low] } = await meshOf(env.browser, env.origin, ['a', 'b']);
  try {
    const bogus = { candidate: { candidate: 'not a candidate', sdpMid: '0', sdpMLineIndex: 0 } };
    const reportsAfter = (event) => low.page.evaluate(async (e) => {
      window.engine.receive(e);
      await Promise.all([...window.engine.peers.values()].map((peer) => peer.queue));
      return window.reports.splice(0);
    }, event);
    assert.deepEqual(await reportsAfter({ type: 'signal', from: 'zz', to: 'a', data: bogus }), []);
    assert.deepEqual(await reportsAfter({ type: 'signal', from: 'b', to: 'x', data: bogus }), []);
    assert.deepEqual(await reportsAfter({ type: 'signal', from: 'b', to: '', data: bogus }), []);
    // Properly addressed, the same bad candidate fails its step and is reported.
    assert.deepEqual(await reportsAfter({ type: 'signal', from: 'b', to: 'a', data: bogus }), ['Не удалось согласовать голосовое соединение']);
    await waitConnected(low, 1);
  } finally {
    await relay.close();
  }
});

test('a failed connection makes at most two ICE restarts, offered by the lower id only', async () => {
  const { relay, members: [low, high] } = await meshOf(env.browser, env.origin, ['a', 'b']);
  try {
    // Drives the engine's state handler as if the connection had failed: a real
    // failure takes half a minute of lost consent on loopback.
    const fail = (page, id) => page.evaluate((peerId) => {
      const { pc } = window.engine.peers.get(peerId);
      Object.defineProperty(pc, 'connectionState', { get: () => 'failed', configurable: true });
      pc.dispatchEvent(new Event('connectionstatechange'));
      delete pc.connectionState;
    }, id);
    // Each restart is answered and applied before the next failure.
    const settled = async () => {
      await low.page.evaluate(() => window.engine.peers.get('b').queue);
      await relay.idle();
      await until(async () => {
        await relay.idle();
        return relay.answers().length === relay.offers().length
          && await low.page.evaluate(() => window.engine.peers.get('b').pc.signalingState === 'stable');
      }, 'the restart to be answered');
    };
    await fail(high.page, 'a');
    await settled();
    assert.equal(relay.offers().length, 1, 'the higher id never offers');

    for (let i = 0; i < 3; i++) {
      await fail(low.page, 'b');
      await settled();
    }
    const offers = relay.offers();
    assert.equal(offers.length, 3, 'the first offer and two restarts');
    assert.ok(offers.every((o) => o.from === 'a'));
    const ufrag = (sdp) => /a=ice-ufrag:(\S+)/.exec(sdp)[1];
    assert.equal(new Set(offers.map((o) => ufrag(o.data.description.sdp))).size, 3, 'each restart has fresh ICE credentials');
    await waitConnected(low, 1);
    await waitConnected(high, 1);
    for (const member of [low, high]) assert.deepEqual(await member.page.evaluate(() => window.reports), []);
  } finally {
    await relay.close();
  }
});

test('a peer removed with its offer still queued stays silent', async () => {
  const relay = new Relay(env.browser, env.origin);
  try {
    const solo = await relay.join('solo', ['a']);
    await goOnAir(solo);
    await relay.idle();
    const outcome = await solo.page.evaluate(async () => {
      const { engine } = window;
      engine.sync('a', [{ id: 'me', voice: 'a' }, { id: 'other', voice: 'b' }]);
      const peer = engine.peers.get('b');
      engine.sync('a', [{ id: 'me', voice: 'a' }]);
      await peer.queue;
      await peer.signal({ candidate: { candidate: '' } });
      return { peers: engine.peers.size, signals: window.sent.filter((c) => c.type === 'signal'), reports: window.reports };
    });
    assert.deepEqual(outcome, { peers: 0, signals: [], reports: [] });
  } finally {
    await relay.close();
  }
});

test('a call without a microphone listens only: it hears the other, sends no track, and changes no device', async () => {
  // The listener offers when its voice id sorts first, and answers otherwise.
  const sides = [
    { name: 'listener offers', listenerId: 'a', speakerId: 'b' },
    { name: 'listener answers', listenerId: 'b', speakerId: 'a' },
  ];
  for (const { name, listenerId, speakerId } of sides) {
    const relay = new Relay(env.browser, env.origin);
    try {
      const listener = await relay.join('listener', [listenerId]);
      const speaker = await relay.join('speaker', [speakerId]);
      await listener.page.evaluate((room) => {
        window.refusal = 'NotFoundError';
        return window.engine.start(room, { listenIfRefused: true });
      }, ROOM);
      await goOnAir(speaker);
      await relay.idle();
      await waitConnected(listener, 1);
      await waitConnected(speaker, 1);
      // The fake microphone beeps, so the speaker's voice shows a level now and then.
      await listener.page.waitForFunction((id) => window.engine.peerLevel(id) > 0.02, speakerId, WAIT);

      const heard = await listener.page.evaluate((id) => {
        const { engine } = window;
        const peer = engine.peers.get(id);
        const played = engine.output.voices.get(id);
        return {
          refusal: engine.refusal.name,
          tracks: engine.stream.getTracks().length,
          level: engine.level(),
          sender: peer.sender,
          sentTracks: peer.pc.getSenders().filter((s) => s.track !== null).length,
          playing: played.audio.srcObject !== null && !played.audio.paused,
          voice: window.sent.find((c) => c.type === 'voice'),
        };
      }, speakerId);
      assert.deepEqual(heard, {
        refusal: 'NotFoundError',
        tracks: 0,
        level: 0,
        sender: null,
        sentTracks: 0,
        playing: true,
        voice: { type: 'voice', room: ROOM, enabled: true, muted: true },
      }, name);
      assert.equal(await speaker.page.evaluate((id) => window.engine.output.voices.get(id).remote, listenerId), null, `${name}: nothing comes back`);

      // A microphone plugged in now cannot join the connections without
      // renegotiating; mute, unmute and a device change must still hold.
      const after = await listener.page.evaluate(async () => {
        const { engine } = window;
        window.refusal = null;
        const asked = window.requested.length;
        engine.mute(false);
        engine.mute(true);
        await engine.applyDevices({ ...window.prefs, input: 'another', noise: false });
        return { asked: window.requested.length - asked, tracks: engine.stream.getTracks().length, refusal: engine.refusal?.name };
      });
      assert.deepEqual(after, { asked: 0, tracks: 0, refusal: 'NotFoundError' }, name);
      await waitConnected(listener, 1);

      await listener.page.evaluate(() => window.engine.stop());
      assert.equal(await listener.page.evaluate(() => window.engine.refusal), null, `${name}: off air, no refusal`);
      for (const member of [listener, speaker]) assert.deepEqual(await member.page.evaluate(() => window.reports), [], name);
    } finally {
      await relay.close();
    }
  }
});
