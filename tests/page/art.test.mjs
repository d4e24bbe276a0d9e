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

// The waveform's dot for one row and point, straight from its defining formulas.
function expectedDot(w, h, level, phase, row, point) {
  const t = row / 34;
  const x = point / 110;
  const envelope = Math.sin(0.85 * Math.PI * x) ** 1.15;
  const y = h * (0.41 + 0.49 * t) + envelope * h * (0.16 + 0.12 * level)
    * (Math.sin(9 * x + 3.4 * t + phase) + 0.55 * Math.cos(13 * x - 3 * t + 0.45 * phase));
  const opacity = Math.min(0.88, 1.6 * x) * (0.32 + 0.58 * Math.sin(Math.PI * t));
  return { cx: 0.33 * w + x * (w - 0.33 * w), y, r: 0.52 + 0.46 * Math.sin(Math.PI * t), green: Math.round(135 + 43 * t), opacity };
}

const sampled = [[0, 0], [0, 65], [17, 55], [17, 110], [34, 30], [34, 110]];

function assertDots(actual, w, h, level, phase, label) {
  for (const [i, [row, point]] of sampled.entries()) {
    const [cx, y, r, fill] = actual[i];
    const want = expectedDot(w, h, level, phase, row, point);
    const where = `${label}: row ${row} point ${point}`;
    assert.ok(Math.abs(cx - want.cx) < 1e-6, `${where} x ${cx} vs ${want.cx}`);
    assert.ok(Math.abs(y - want.y) < 1e-6, `${where} y ${y} vs ${want.y}`);
    assert.ok(Math.abs(r - want.r) < 1e-9, `${where} r`);
    const [red, green, blue, alpha = 1] = fill.match(/[\d.]+/g).map(Number);
    assert.deepEqual([red, green, blue], [255, want.green, 88], where);
    assert.ok(Math.abs(alpha - want.opacity) < 0.01, `${where} opacity ${alpha} vs ${want.opacity}`);
  }
}

// A fresh page with the room view shown and the waveform under the probe; a
// pixel ratio needs a context of its own.
async function wavePage(options = {}, voice = {}) {
  const page = options.deviceScaleFactor ? await harness.open(options) : await harness.reload(tab, options);
  await scene(page, 'online');
  await scene(page, 'rooms', [['r1', 'Музыка', 1]], 'r1');
  await page.evaluate(async (v) => (await import('/fixtures/wave-probe.js')).start(v), voice);
  const tick = (t) => page.evaluate((time) => window.probe.tick(time), t);
  const state = () => page.evaluate(() => window.probe.state());
  const dots = () => page.evaluate((pairs) => window.probe.dots(pairs), sampled);
  return { page, tick, state, dots };
}

test('throttling: the first frame draws at once, then every 70 ms on air and 500 ms otherwise', async () => {
  // [voice, frame times, frames drawn after each]
  const cases = [
    [{ onAir: true }, [123456, 123456 + 69, 123456 + 70, 123456 + 139, 123456 + 140], [1, 1, 2, 2, 3]],
    [{ onAir: false }, [5, 5 + 70, 5 + 499, 5 + 500, 5 + 999, 5 + 1000], [1, 1, 1, 2, 2, 3]],
  ];
  for (const [voice, times, drawn] of cases) {
    const { page, tick, state } = await wavePage({}, voice);
    const counts = [];
    for (const t of times) {
      assert.equal(await tick(t), 1, 'the loop always asks for the next frame');
      counts.push((await state()).drawn);
    }
    assert.deepEqual(counts, drawn, JSON.stringify(voice));
  }
});

test('a drawn frame: 35 rows of 111 dots exactly where the formulas put them', async () => {
  const { page, tick, state, dots } = await wavePage({}, { onAir: true, level: 0.7 });
  await tick(2200);
  const s = await state();
  const [w, h] = s.css;
  assert.equal(s.dots, 35 * 111);
  assert.equal(s.scale, 1);
  assert.deepEqual(s.clear, [0, 0, w, h]);
  assert.deepEqual(s.pixels, [w, h]);
  assertDots(await dots(), w, h, 0.7, 2200 / 1100, 'on air');
  // Off air the phase stands at 0.6 and the level still sets the height.
  await page.evaluate(() => { window.probe.voice.stream = null; window.probe.voice.levelValue = 0; });
  await tick(2700);
  assertDots(await dots(), w, h, 0, 0.6, 'off air');
});

test('pixel ratio 3 draws at 2; the pixel size changes only when the size does', async () => {
  const { page, tick, state } = await wavePage({ deviceScaleFactor: 3 }, { onAir: true });
  await tick(0);
  const first = await state();
  const [w, h] = first.css;
  assert.deepEqual([first.pixels, first.scale, first.sizeWrites], [[Math.round(w * 2), Math.round(h * 2)], 2, 2]);
  await tick(100);
  await tick(200);
  assert.equal((await state()).sizeWrites, 2, 'same size, no reallocation');
  await page.setViewportSize({ width: 900, height: 790 });
  await tick(300);
  const resized = await state();
  assert.notDeepEqual(resized.css, first.css);
  assert.deepEqual([resized.pixels, resized.sizeWrites], [[Math.round(resized.css[0] * 2), Math.round(resized.css[1] * 2)], 4]);
  await page.context().close();
});

test('a canvas that is not displayed is left untouched while the loop keeps running', async () => {
  const { page, tick, state } = await wavePage({}, { onAir: true, level: 0.5 });
  await tick(0);
  const shown = await state();
  await page.evaluate(() => {
    document.getElementById('room-content').hidden = true;
    document.getElementById('home').hidden = false;
  });
  for (const t of [100, 200, 300]) assert.equal(await tick(t), 1);
  const hidden = await state();
  assert.deepEqual(hidden, { ...shown, css: [0, 0] });
});

test('reduced motion fixes the phase and slows drawing; turning it off resumes the flow', async () => {
  const { page, tick, state, dots } = await wavePage({ reducedMotion: 'reduce' }, { onAir: true, level: 0.4 });
  await tick(1000);
  const [w, h] = (await state()).css;
  assertDots(await dots(), w, h, 0.4, 0.6, 'reduced at 1000');
  await tick(1100);
  assert.equal((await state()).drawn, 1, '500 ms interval under reduced motion');
  await tick(1500);
  assert.equal((await state()).drawn, 2);
  assertDots(await dots(), w, h, 0.4, 0.6, 'reduced at 1500');
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await tick(1570);
  assert.equal((await state()).drawn, 3, 'back to 70 ms at once');
  assertDots(await dots(), w, h, 0.4, 1570 / 1100, 'flowing again');
});
