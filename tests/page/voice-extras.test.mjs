// The voice engine's push to talk, receiver levels and per-person volume, in
// real pages of Debian's chromium with the fake microphone, whose beeps give
// every capture a level now and then.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePeerBrowser, meshOf, WAIT } from './fixtures/voice/relay.mjs';

const env = usePeerBrowser();

// The loudest RMS of each stream over `ms`, sampled together in the page.
function loudest(page, streams, ms) {
  return page.evaluate(async ([names, ms]) => {
    const context = new AudioContext();
    const meters = names.map((name) => {
      const meter = context.createAnalyser();
      context.createMediaStreamSource(window.probe[name]).connect(meter);
      return { meter, samples: new Float32Array(meter.fftSize), max: 0 };
    });
    const end = performance.now() + ms;
    while (performance.now() < end) {
      for (const m of meters) {
        m.meter.getFloatTimeDomainData(m.samples);
        const rms = Math.sqrt(m.samples.reduce((sum, x) => sum + x * x, 0) / m.samples.length);
        m.max = Math.max(m.max, rms);
      }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    await context.close();
    return meters.map((m) => m.max);
  }, [streams, ms]);
}

test('push to talk: the receiver hears the beeps while the key is held and silence after, with nothing sent', async () => {
  const { relay, members: [speaker, listener] } = await meshOf(env.browser, env.origin, ['a', 'b']);
  try {
    const heard = () => listener.page.waitForFunction(() => window.engine.peerLevel('a') > 0.02, null, WAIT);
    await heard();
    const sentBefore = await speaker.page.evaluate(() => window.sent.length);
    await speaker.page.evaluate(() => window.engine.talk(false));
    assert.equal(await speaker.page.evaluate(() => window.engine.level()), 0);
    // Several beeps' worth of samples, all silent.
    const levels = await listener.page.evaluate(async () => {
      const seen = [];
      for (let i = 0; i < 25; i++) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        seen.push(window.engine.peerLevel('a'));
      }
      return seen.slice(5); // the packets already under way when the key was let go
    });
    assert.ok(Math.max(...levels) <= 0.02, `silent after release: ${levels}`);
    await speaker.page.evaluate(() => window.engine.talk(true));
    await heard();
    assert.equal(await speaker.page.evaluate(() => window.sent.length), sentBefore, 'no command per press');
  } finally {
    await relay.close();
  }
});

test('per-person volume: through a gain whose output the same element plays, measured; none at 100 %', async () => {
  const { relay, members: [, listener] } = await meshOf(env.browser, env.origin, ['a', 'b']);
  try {
    const set = (factor) => listener.page.evaluate((f) => {
      window.engine.setPersonalVolume('a', f);
      const played = window.engine.output.voices.get('a');
      return { boosted: played.audio.srcObject !== played.remote, volume: played.audio.volume };
    }, factor);
    const cases = [
      { factor: 0.5, expect: { boosted: true, volume: 1 } },
      { factor: 0, expect: { boosted: true, volume: 1 } },
      { factor: 2, expect: { boosted: true, volume: 1 } },
      { factor: 1, expect: { boosted: false, volume: 1 } },
      { factor: 1.5, expect: { boosted: true, volume: 1 } },
    ];
    for (const { factor, expect } of cases) assert.deepEqual(await set(factor), expect, `factor ${factor}`);

    const gains = await listener.page.evaluate(() => {
      const played = window.engine.output.voices.get('a');
      window.probe = { remote: played.remote, played: played.audio.srcObject };
      return { made: played.boost !== null, gain: played.boost.gain.gain.value };
    });
    assert.deepEqual(gains, { made: true, gain: 1.5 });
    const [remote, played] = await loudest(listener.page, ['remote', 'played'], 3000);
    assert.ok(remote > 0.01, `the peer is heard: ${remote}`);
    assert.ok(Math.abs(played / remote - 1.5) < 0.3, `played ${played} is 1.5 x received ${remote}`);
    await set(0);
    const [heard, silenced] = await loudest(listener.page, ['remote', 'played'], 2000);
    assert.ok(heard > 0.01 && silenced === 0, `0 % plays silence while ${heard} is received: ${silenced}`);

    const sameNodes = await listener.page.evaluate(() => {
      const played = window.engine.output.voices.get('a');
      const before = played.boost;
      window.engine.setPersonalVolume('a', 1);
      const bypassed = !before.on && before.anchor.paused;
      window.engine.setPersonalVolume('a', 2);
      return { same: played.boost === before, played: played.audio.srcObject === before.output.stream, bypassed, on: before.on };
    });
    assert.deepEqual(sameNodes, { same: true, played: true, bypassed: true, on: true }, 'the gain is made once per peer, idle while unused');
  } finally {
    await relay.close();
  }
});
