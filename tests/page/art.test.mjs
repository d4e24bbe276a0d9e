// The icon set and the waveform, in Chromium: icon markup and geometry, and the
// waveform's throttling, pixel ratio, hidden canvas and reduced motion.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPageHarness, scene } from './fixtures/markup/page.mjs';

let harness;
let tab;
before(async () => {
  harness = await startPageHarness();
  tab = await harness.open();
});
after(async () => { await harness?.close(); });

// [name, [x, y, width, height] of the drawing's bounding box, shapes it uses]
const icons = [
  ['plus', [5, 5, 14, 14], { path: 1 }],
  ['hash', [4, 4, 16, 16], { path: 1 }],
  ['chat', [4, 4, 16, 16.5], { path: 2 }],
  ['settings', [2.52, 2.52, 18.96, 18.96], { path: 1, circle: 1 }],
  ['radio', [3.99, 6.34, 16.01, 11.32], { circle: 1, path: 2 }],
  ['headphones', [3, 4, 18, 17], { path: 1, rect: 2 }],
  ['mic', [5, 2, 14, 19], { rect: 1, path: 1 }],
  ['micOff', [3, 2, 18, 19], { path: 2 }],
  ['speaker', [3, 5, 16.49, 14], { rect: 1, path: 2 }],
  ['silent', [3, 5, 18, 14], { rect: 1, path: 2 }],
  ['close', [6, 6, 12, 12], { path: 1 }],
  ['person', [4, 4, 16, 16], { circle: 1, path: 1 }],
  ['exit', [4, 4, 16, 16], { path: 1 }],
  ['send', [3, 3, 18, 18], { path: 2 }],
];

test('every icon: one outline SVG of class "icon" on the 24-unit grid, hidden from assistive technology', async () => {
  const page = await harness.reload(tab);
  const result = await page.evaluate(async (names) => {
    const { icon } = await import('/art.js');
    const host = document.createElement('div');
    document.body.append(host);
    return names.map((name) => {
      const markup = icon(name);
      host.innerHTML = markup;
      const svg = host.firstElementChild;
      const shapes = {};
      for (const child of svg.children) shapes[child.tagName] = (shapes[child.tagName] ?? 0) + 1;
      const box = svg.getBBox();
      const style = getComputedStyle(svg);
      return {
        count: host.children.length,
        tag: svg.tagName,
        attrs: [svg.getAttribute('class'), svg.getAttribute('viewBox'), svg.getAttribute('aria-hidden')],
        // Colour, fill and stroke come from the style sheet alone.
        ownPaint: markup.match(/\s(fill|stroke[a-z-]*|style|color)=/g),
        shapes,
        box: [box.x, box.y, box.width, box.height].map((v) => Math.round(v * 100) / 100),
        look: [style.width, style.height, style.fill, style.strokeWidth, style.strokeLinecap, style.strokeLinejoin],
        fresh: icon(name) === markup,
      };
    });
  }, icons.map(([name]) => name));
  for (const [index, [name, box, shapes]] of icons.entries()) {
    assert.deepEqual(result[index], {
      count: 1,
      tag: 'svg',
      attrs: ['icon', '0 0 24 24', 'true'],
      ownPaint: null,
      shapes,
      box,
      look: ['19px', '19px', 'none', '1.75px', 'round', 'round'],
      fresh: true,
    }, name);
  }
});

test('icons draw what their names say', async () => {
  const page = await harness.reload(tab);
  const facts = await page.evaluate(async () => {
    const { icon } = await import('/art.js');
    const host = document.createElement('div');
    document.body.append(host);
    const draw = (name) => { host.innerHTML = icon(name); return host.firstElementChild; };
    const circle = (name) => Number(draw(name).querySelector('circle').getAttribute('r'));
    const rect = (name) => { const r = draw(name).querySelector('rect'); return ['x', 'y', 'width', 'height'].map((a) => Number(r.getAttribute(a))); };
    const paths = (name) => [...draw(name).querySelectorAll('path')].map((p) => p.getAttribute('d')).join(' ');
    // The slash of micOff runs along y = x; every other stroke must keep clear
    // of it (1.9 units leaves a visible gap beside the 1.75-unit strokes).
    const slashClear = () => {
      const svg = draw('micOff');
      const strokes = [...svg.querySelectorAll('path')].flatMap((p) => p.getAttribute('d').split(/(?=M)/));
      const slash = strokes.find((d) => d.startsWith('M3 3'));
      const near = [];
      for (const d of strokes.filter((other) => other !== slash)) {
        const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
        path.setAttribute('d', d);
        svg.append(path);
        const length = path.getTotalLength();
        for (let s = 0; s <= length; s += 0.1) {
          const p = path.getPointAtLength(s);
          if (Math.abs(p.x - p.y) / Math.SQRT2 < 1.9 && p.x > 3 && p.x < 21) near.push(d);
        }
        path.remove();
      }
      return { slash, crossing: [...new Set(near)] };
    };
    return {
      radioDot: circle('radio'),
      gearCentre: circle('settings'),
      capsule: rect('mic'),
      capsuleInMicOff: paths('micOff').includes('M9 5.8V5a3 3 0 0 1 6 0'),
      slash: slashClear(),
      silentHasNoWaves: !paths('silent').includes('a4 4') && paths('speaker').includes('a4 4'),
      sameBox: paths('silent').startsWith('M7 9l5-4v14l-5-4') && paths('speaker').startsWith('M7 9l5-4v14l-5-4'),
    };
  });
  assert.deepEqual(facts, {
    radioDot: 1.5,
    gearCentre: 3,
    capsule: [9, 2, 6, 12],
    capsuleInMicOff: true,
    slash: { slash: 'M3 3l18 18', crossing: [] },
    silentHasNoWaves: true,
    sameBox: true,
  });
  const unknown = await page.evaluate(async () => {
    const { icon } = await import('/art.js');
    try { icon('bell'); return 'no error'; } catch (error) { return error.message; }
  });
  assert.equal(unknown, 'unknown icon "bell"');
});

// Within these, a painted frame is the formulas' drawing for its inputs. The
// canvas fills each tiny circle as a polygon of a few sides and so inks a few
// percent less than the circle's area, which the painter covers exactly; the
// rest differs only in the anti-aliasing of some edge pixels.
const within = {
  inked: (inked) => inked > 1000,
  offShare: (share) => share < 0.025,
  meanDiff: (diff) => diff < 6,
  inkRatio: (ratio) => Math.abs(ratio - 1) < 0.07,
};

const matches = (result) => Object.entries(within).every(([key, ok]) => ok(result[key]));

function assertMatches({ offShare, meanDiff, inkRatio, inked }, label) {
  assert.ok(within.inked(inked), `${label}: something was drawn`);
  assert.ok(within.offShare(offShare), `${label}: ${(offShare * 100).toFixed(2)} % of inked pixels differ visibly`);
  assert.ok(within.meanDiff(meanDiff), `${label}: mean difference ${meanDiff.toFixed(2)}`);
  assert.ok(within.inkRatio(inkRatio), `${label}: total ink ${inkRatio.toFixed(3)} of the formulas'`);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What the element shows: a PNG (base64) of the page in device pixels, and
// the element's place in it at `ratio` device pixels to a CSS pixel. The
// screenshot goes through `cdp`, the session that emulates any pixel ratio.
async function screenshot(page, cdp, selector, ratio) {
  const box = await page.locator(selector).boundingBox();
  const { data } = await cdp.send('Page.captureScreenshot', { format: 'png' });
  return { png: data, crop: [box.x, box.y, box.width, box.height].map((v) => Math.round(v * ratio)) };
}

// A fresh page with the room view shown and the waveform under the probe,
// running on the page's real clock; a pixel ratio needs a context of its own.
async function wavePage(options = {}, voice = {}) {
  const page = options.deviceScaleFactor ? await harness.open(options) : await harness.reload(tab, options);
  await scene(page, 'online');
  await scene(page, 'rooms', [['r1', 'Музыка', 1]], 'r1');
  await page.evaluate(async (v) => (await import('/fixtures/wave-probe.js')).start(v), voice);
  const cdp = await page.context().newCDPSession(page);
  const state = () => page.evaluate(() => window.probe.state());
  // Checks what the canvas shows of the last frame sent against the
  // formulas; a null phase is the flowing one at the frame's time. Later
  // frames are held back meanwhile, so the canvas keeps that frame; the frame
  // reaches the screen a little later, so a few screenshots may be taken.
  const assertFrame = async (level, phase, label) => {
    const frame = await page.evaluate(() => window.probe.hold());
    let result;
    for (let i = 0; i < 15; i++) {
      await sleep(200);
      const shot = await screenshot(page, cdp, '#wave', frame.size.ratio);
      result = await page.evaluate(([s, f, l, p]) => window.probe.compare(s, f, l, p), [shot, frame, level, phase]);
      if (matches(result)) break;
    }
    await page.evaluate(() => window.probe.release());
    assertMatches(result, label);
  };
  // Waits, bounded, until more than `count` frames were drawn.
  const drawnPast = async (count, what) => {
    for (let i = 0; i < 40; i++) {
      const s = await state();
      if (s.drawn > count) return s;
      await sleep(50);
    }
    throw new Error(`no frame drawn for ${what}`);
  };
  return { page, cdp, state, assertFrame, drawnPast };
}

// Changes the stand-in engine's level and capture at once; returns how many
// frames were drawn before, so that only later frames are checked.
function change(page, { level, onAir }) {
  return page.evaluate(([l, on]) => {
    const drawn = window.probe.state().drawn;
    window.probe.voice.levelValue = l;
    window.probe.voice.setOnAir(on);
    return drawn;
  }, [level, onAir]);
}

// Paints a frame for the given inputs and compares it with the formulas'
// drawing of them.
async function compareWithFormulas(page, [w, h, ratio, level, phase], paintedPhase = phase) {
  return page.evaluate(async ([w, h, ratio, level, phase, paintedPhase]) => {
    const { fieldGeometry, paintField } = await import('/wave-field.js');
    const { compareWithFormulas } = await import('/fixtures/wave-reference.js');
    const painted = document.createElement('canvas');
    painted.width = Math.round(w * ratio);
    painted.height = Math.round(h * ratio);
    paintField(painted.getContext('2d'), fieldGeometry(w, h, ratio), level, paintedPhase);
    return compareWithFormulas(painted, w, h, ratio, level, phase);
  }, [w, h, ratio, level, phase, paintedPhase]);
}

test('the painter matches a drawing of the formulas, dot by dot, within a small tolerance', async () => {
  const page = await harness.reload(tab);
  // [CSS width, height, pixel ratio, level, phase]
  const cases = [
    [700, 178, 1, 0, 0.6],
    [700, 178, 2, 0.7, 2],
    [420, 200, 1, 1, 5.3],
    [1100, 240, 2, 0.35, -1.2],
    [330, 178, 1, 0.5, 0.6],
  ];
  for (const inputs of cases) assertMatches(await compareWithFormulas(page, inputs), JSON.stringify(inputs));
  // The same measure tells a frame of another phase apart.
  const { offShare } = await compareWithFormulas(page, [700, 178, 1, 0.5, 2], 2.1);
  assert.ok(offShare > 0.1, `a phase 0.1 off differs (${offShare})`);
});

test('on air: the dots sit where the formulas put them, frames come at most every 70 ms', async () => {
  const { page, state, assertFrame, drawnPast } = await wavePage({}, { onAir: true, level: 0.7 });
  await drawnPast(0, 'the first frame');
  const first = await state();
  assert.deepEqual(first.pixels, first.css);
  await sleep(1000);
  const flowing = await state();
  await assertFrame(0.7, null, 'on air');
  const gaps = flowing.times.slice(1).map((t, i) => t - flowing.times[i]);
  assert.ok(gaps.length >= 3, `the waves flow (${gaps.length + 1} frames)`);
  assert.ok(Math.min(...gaps) >= 69, `frames at least 70 ms apart: ${gaps.map(Math.round)}`);
  assert.ok(flowing.timers + flowing.animationFrames <= flowing.drawn + 1, 'one wake-up per drawn frame');

  // Off air the phase stands at 0.6 and the level still sets the height.
  const stopped = await change(page, { level: 0, onAir: false });
  await drawnPast(stopped, 'the end of the capture');
  await assertFrame(0, 0.6, 'off air');
});

test('off air nothing is drawn or scheduled until the size, ratio, preference or capture changes', async () => {
  const { page, cdp, state, assertFrame, drawnPast } = await wavePage({}, { onAir: false });
  await drawnPast(0, 'the first frame');
  await sleep(300);
  const quiet = async (what) => {
    const before = await state();
    await sleep(800);
    const after = await state();
    assert.deepEqual([after.drawn, after.animationFrames, after.timers], [before.drawn, before.animationFrames, before.timers],
      `nothing runs while idle after ${what}`);
    return after;
  };
  let idle = await quiet('start-up');
  assert.equal(idle.drawn, 1);

  await page.setViewportSize({ width: 1000, height: 790 });
  idle = await drawnPast(idle.drawn, 'a new size');
  assert.deepEqual(idle.pixels, idle.css);
  idle = await quiet('a resize');

  await page.emulateMedia({ reducedMotion: 'reduce' });
  idle = await drawnPast(idle.drawn, 'reduced motion');
  idle = await quiet('a preference change');

  // Emulation changes the ratio but does not notify media queries, so the
  // probe delivers that notification.
  await cdp.send('Emulation.setDeviceMetricsOverride', { width: 1000, height: 790, deviceScaleFactor: 2, mobile: false });
  await page.evaluate(() => window.probe.ratioChanged());
  idle = await drawnPast(idle.drawn, 'a new pixel ratio');
  assert.deepEqual(idle.pixels, [idle.css[0] * 2, idle.css[1] * 2]);
  await assertFrame(0, 0.6, 'pixel ratio 2');
  idle = await quiet('a ratio change');
  // Back at ratio 1, notified the same way; the ratio takes effect a little
  // after the call returns, so wait for a frame at ratio 1.
  await cdp.send('Emulation.clearDeviceMetricsOverride');
  for (let i = 0; i < 20 && String(idle.pixels) !== String(idle.css); i++) {
    await page.evaluate(() => window.probe.ratioChanged());
    idle = await drawnPast(idle.drawn, 'the pixel ratio back at 1');
  }
  assert.deepEqual(idle.pixels, idle.css);

  // Reduced motion on air: the phase stays, only the height follows the voice.
  idle = await drawnPast(await change(page, { level: 0.4, onAir: true }), 'the capture');
  await assertFrame(0.4, 0.6, 'reduced motion on air');
  await sleep(1200);
  const slow = await state();
  assert.ok(slow.drawn - idle.drawn <= 3, `about two frames a second under reduced motion (${slow.drawn - idle.drawn})`);
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await sleep(500);
  const resumed = await state();
  assert.ok(resumed.drawn - slow.drawn >= 3, 'turning reduced motion off resumes the flow');
  await assertFrame(0.4, null, 'flowing again');
});

// Bounded: whatever was already due runs out, then nothing more may come.
async function assertStill(state, what) {
  await sleep(300);
  const before = await state();
  await sleep(800);
  const after = await state();
  assert.deepEqual(after, before, `nothing is drawn or scheduled ${what}`);
  return after;
}

test('on air, a canvas not displayed or a hidden page is neither drawn nor scheduled; shown again, it flows', async () => {
  const { page, state, drawnPast } = await wavePage({}, { onAir: true, level: 0.5 });
  await drawnPast(0, 'the first frame');
  const showRoom = (shown) => page.evaluate((on) => {
    document.getElementById('room-content').hidden = !on;
    document.getElementById('home').hidden = on;
  }, shown);

  await showRoom(false);
  let still = await assertStill(state, 'while the canvas is not displayed');
  assert.deepEqual(still.css, [0, 0]);
  assert.notDeepEqual(still.pixels, [0, 0], 'the pixel size is kept');
  await showRoom(true);
  await drawnPast(still.drawn + 2, 'the canvas shown again');

  await page.evaluate(() => window.probe.setPageHidden(true));
  still = await assertStill(state, 'while the page is hidden');
  await page.evaluate(() => window.probe.setPageHidden(false));
  await drawnPast(still.drawn + 2, 'the page shown again');
});

test('pixel ratio 3 draws at 2; the pixel size changes only when the size does', async () => {
  const { page, state, drawnPast } = await wavePage({ deviceScaleFactor: 3 }, { onAir: true });
  const first = await drawnPast(0, 'the first frame');
  const [w, h] = first.css;
  assert.deepEqual([first.pixels, first.sizeWrites], [[Math.round(w * 2), Math.round(h * 2)], 1]);
  const steady = await drawnPast(first.drawn + 2, 'more frames');
  assert.equal(steady.sizeWrites, 1, 'same size, no reallocation');
  await page.setViewportSize({ width: 900, height: 790 });
  await sleep(200);
  const resized = await drawnPast((await state()).drawn, 'the new size');
  assert.notDeepEqual(resized.css, first.css);
  assert.deepEqual([resized.pixels, resized.sizeWrites], [[Math.round(resized.css[0] * 2), Math.round(resized.css[1] * 2)], 2]);
  await page.context().close();
});
