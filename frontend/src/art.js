// The page's icon set and the dotted waveform behind the voice card.

// Gear outline: eight teeth around a valley circle, built once from angles so
// the teeth stay evenly spaced.
function gearPath() {
  const teeth = 8;
  const valley = 7.4;
  const tip = 9.6;
  const point = (deg, r) => {
    const a = (deg * Math.PI) / 180;
    return `${(12 + r * Math.cos(a)).toFixed(2)} ${(12 + r * Math.sin(a)).toFixed(2)}`;
  };
  let d = '';
  for (let i = 0; i < teeth; i += 1) {
    const c = (360 / teeth) * i;
    d += `${i === 0 ? 'M' : 'L'}${point(c - 15, valley)}L${point(c - 9, tip)}L${point(c + 9, tip)}L${point(c + 15, valley)}`;
    d += `A${valley} ${valley} 0 0 1 ${point(c + 360 / teeth - 15, valley)}`;
  }
  return `<path d="${d}Z"/><circle cx="12" cy="12" r="3"/>`;
}

// Drawings on the 24-unit grid; size, stroke and colour come from the style
// sheet's "icon" class.
const drawings = {
  plus: '<path d="M12 5v14M5 12h14"/>',
  hash: '<path d="M10.5 4 8.5 20M16 4l-2 16M5 9h15M4 15h15"/>',
  chat: '<path d="M7 4h10a3 3 0 0 1 3 3v7a3 3 0 0 1-3 3h-7l-4 3.5v-3.6A3 3 0 0 1 4 14V7a3 3 0 0 1 3-3z"/>'
    + '<path d="M8 9h8M8 13h5"/>',
  settings: gearPath(),
  radio: '<circle cx="12" cy="12" r="1.5"/>'
    + '<path d="M15.18 8.82a4.5 4.5 0 0 1 0 6.36M8.82 8.82a4.5 4.5 0 0 0 0 6.36"/>'
    + '<path d="M17.66 6.34a8 8 0 0 1 0 11.32M6.34 6.34a8 8 0 0 0 0 11.32"/>',
  headphones: '<path d="M4 15v-3a8 8 0 0 1 16 0v3"/>'
    + '<rect x="3" y="14" width="5" height="7" rx="2"/><rect x="16" y="14" width="5" height="7" rx="2"/>',
  mic: '<rect x="9" y="2" width="6" height="12" rx="3"/>'
    + '<path d="M5 10v1a7 7 0 0 0 14 0v-1M12 18v3M8 21h8"/>',
  // The capsule and holder stop short of the slash so it reads as crossed out.
  micOff: '<path d="M9 5.8V5a3 3 0 0 1 6 0v6a3 3 0 0 1-.08.67"/>'
    + '<path d="M5 10v1a7 7 0 0 0 9.35 6.59M19 10v1a7 7 0 0 1-1.06 3.69M12 18v3M8 21h8M3 3l18 18"/>',
  speaker: '<rect x="3" y="9" width="4" height="6" rx="1"/><path d="M7 9l5-4v14l-5-4"/>'
    + '<path d="M15.06 9.43a4 4 0 0 1 0 5.14M17.3 6.7a7.5 7.5 0 0 1 0 10.6"/>',
  silent: '<rect x="3" y="9" width="4" height="6" rx="1"/><path d="M7 9l5-4v14l-5-4"/>'
    + '<path d="M16 9.5l5 5M21 9.5l-5 5"/>',
  close: '<path d="M6 6l12 12M18 6 6 18"/>',
  exit: '<path d="M10 4H6a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h4M10 12h10M16 8l4 4-4 4"/>',
  send: '<path d="M21 3 3 10.5l7.5 3L13.5 21z"/><path d="M21 3 10.5 13.5"/>',
};

// Markup of one icon of the set, to be inserted as HTML.
export function icon(name) {
  const drawing = drawings[name];
  if (drawing === undefined) throw new Error(`unknown icon "${name}"`);
  return `<svg class="icon" viewBox="0 0 24 24" aria-hidden="true">${drawing}</svg>`;
}

// Ten frames a second keep the slow waves flowing; each frame costs the whole
// pipeline (paint, compositing, the window's repaint) about 1 % of a core
// where the compositing is done in software, so more would make being on air
// the most expensive thing the client does.
const FLOW_INTERVAL_MS = 100;
const STILL_INTERVAL_MS = 500;
const MAX_PIXEL_RATIO = 2;
const FIELD_START = 0.33;
const ROWS = 35;
const POINTS = 111;
const STILL_PHASE = 0.6;
const PHASE_MS_PER_RADIAN = 1100;
const OPACITY_CAP = 0.88;
const OPACITY_SLOPE = 1.6;

// Sub-columns per device pixel over which a dot's coverage is sampled; within
// each the covered height is exact, so a dot's ink is right to a few percent.
const COVERAGE_COLUMNS = 4;

// What does not change from frame to frame at one size and pixel ratio: each
// point's place and its share of the two wave components; each row's
// baseline, colour and, for every dot, the device pixel columns it can touch
// with the half-heights of its circle over their sub-columns and the ink the
// row's opacity and the field's fade-in give each column.
export function fieldGeometry(w, h, ratio) {
  const start = FIELD_START * w;
  const span = w - start;
  const points = Array.from({ length: POINTS }, (_, p) => {
    const x = p / (POINTS - 1);
    return {
      cx: start + x * span,
      envelope: Math.sin(0.85 * Math.PI * x) ** 1.15,
      sin9: Math.sin(9 * x),
      cos9: Math.cos(9 * x),
      sin13: Math.sin(13 * x),
      cos13: Math.cos(13 * x),
    };
  });
  // A dot's opacity rises linearly with its x up to the cap.
  const fadeEnd = start + (OPACITY_CAP / OPACITY_SLOPE) * span;
  const fade = (deviceX) => Math.min(1, Math.max(0, (deviceX / ratio - start) / (fadeEnd - start)));
  const rows = Array.from({ length: ROWS }, (_, row) => {
    const t = row / (ROWS - 1);
    const opacity = OPACITY_CAP * (0.32 + 0.58 * Math.sin(Math.PI * t));
    const radius = (0.52 + 0.46 * Math.sin(Math.PI * t)) * ratio;
    const dots = points.map(({ cx }) => dotColumns(cx * ratio, radius, (px) => (opacity * fade(px + 0.5)) / COVERAGE_COLUMNS));
    return { t, baseline: h * (0.41 + 0.49 * t), radius, green: Math.round(135 + 43 * t), dots };
  });
  return { w, h, ratio, points, rows, image: null };
}

// The device pixel columns a dot centred at x with radius r can touch: for
// each, the half-height of the circle at its sub-columns (0 outside it) and
// the ink per unit of covered height.
function dotColumns(x, r, inkAt) {
  const first = Math.floor(x - r);
  const count = Math.floor(x + r) - first + 1;
  const halfHeights = new Float32Array(count * COVERAGE_COLUMNS);
  const ink = new Float32Array(count);
  for (let c = 0; c < count; c++) {
    ink[c] = inkAt(first + c);
    for (let k = 0; k < COVERAGE_COLUMNS; k++) {
      const dx = first + c + (k + 0.5) / COVERAGE_COLUMNS - x;
      halfHeights[c * COVERAGE_COLUMNS + k] = Math.sqrt(Math.max(0, r * r - dx * dx));
    }
  }
  return { first, count, halfHeights, ink };
}

// Paints one frame of the dotted wave field: 35 rows of 111 round dots,
// anti-aliased, each row in its colour faded in from the left. The dots are
// rasterised here into one image and handed to the canvas in one call: a
// canvas fills thousands of tiny circles far more slowly than this does.
export function paintField(ctx, geometry, level, phase) {
  const { canvas } = ctx;
  if (geometry.image?.width !== canvas.width || geometry.image?.height !== canvas.height) {
    geometry.image = ctx.createImageData(canvas.width, canvas.height);
  }
  const image = geometry.image;
  const bounds = { top: image.height, bottom: -1, left: image.width, right: -1 };
  const { h, ratio, points, rows } = geometry;
  const swing = h * (0.16 + 0.12 * level);
  for (const { t, baseline, radius, green, dots } of rows) {
    // sin(9x + a) and cos(13x + b) by the angle-sum rule, from per-point tables.
    const a = 3.4 * t + phase;
    const b = -3 * t + 0.45 * phase;
    const sinA = Math.sin(a);
    const cosA = Math.cos(a);
    const sinB = 0.55 * Math.sin(b);
    const cosB = 0.55 * Math.cos(b);
    for (let i = 0; i < POINTS; i++) {
      const p = points[i];
      const wave = p.sin9 * cosA + p.cos9 * sinA + p.cos13 * cosB - p.sin13 * sinB;
      const y = (baseline + p.envelope * swing * wave) * ratio;
      inkDot(image, bounds, dots[i], y, radius, green);
    }
  }
  if (bounds.right < 0) return;
  const width = bounds.right - bounds.left + 1;
  const height = bounds.bottom - bounds.top + 1;
  ctx.putImageData(image, 0, 0, bounds.left, bounds.top, width, height);
  // Leave the image blank for the next frame.
  for (let row = bounds.top; row <= bounds.bottom; row++) {
    const at = (row * image.width + bounds.left) * 4;
    image.data.fill(0, at, at + width * 4);
  }
}

// Adds one dot at height y to the image, over what is there (source-over),
// and widens the bounds to what it touched.
function inkDot(image, bounds, dot, y, radius, green) {
  const { data, width, height } = image;
  const top = Math.max(0, Math.floor(y - radius));
  const bottom = Math.min(height - 1, Math.floor(y + radius));
  for (let c = 0; c < dot.count; c++) {
    const px = dot.first + c;
    if (px < 0 || px >= width) continue;
    for (let py = top; py <= bottom; py++) {
      let covered = 0;
      for (let k = c * COVERAGE_COLUMNS, end = k + COVERAGE_COLUMNS; k < end; k++) {
        const half = dot.halfHeights[k];
        covered += Math.max(0, Math.min(py + 1, y + half) - Math.max(py, y - half));
      }
      const alpha = covered * dot.ink[c];
      if (alpha <= 0) continue;
      blend(data, (py * width + px) * 4, green, alpha);
      if (py < bounds.top) bounds.top = py;
      if (py > bounds.bottom) bounds.bottom = py;
      if (px < bounds.left) bounds.left = px;
      if (px > bounds.right) bounds.right = px;
    }
  }
}

// Source-over of the colour (255, green, 88) at `alpha` onto one pixel of
// unpremultiplied image data.
function blend(data, at, green, alpha) {
  const below = data[at + 3] / 255;
  if (below === 0) {
    data[at] = 255;
    data[at + 1] = green;
    data[at + 2] = 88;
    data[at + 3] = alpha * 255;
    return;
  }
  const keep = below * (1 - alpha);
  const out = alpha + keep;
  data[at] = (255 * alpha + data[at] * keep) / out;
  data[at + 1] = (green * alpha + data[at + 1] * keep) / out;
  data[at + 2] = (88 * alpha + data[at + 2] * keep) / out;
  data[at + 3] = out * 255;
}

// Keeps the canvas showing the wave field. Nothing runs while nothing can
// change: off air the picture is redrawn only when the displayed size, the
// pixel ratio, the motion preference or the capture changes; on air it is
// redrawn every 100 ms (500 ms under reduced motion) while the canvas shows.
export function waveform(canvas, voice) {
  const ctx = canvas.getContext('2d');
  const reducedMotion = matchMedia('(prefers-reduced-motion: reduce)');
  let geometry = null;
  let lastDrawn = -Infinity;
  let timer = null;
  let frame = null;
  let spacing = 0; // what the pending frame must keep from the last drawn one
  let displayed = false;

  const capturing = () => Boolean(voice.stream);
  const flowing = () => capturing() && !reducedMotion.matches;
  // Only a capture moves the picture by itself; otherwise it stands still.
  const interval = () => (flowing() ? FLOW_INTERVAL_MS : STILL_INTERVAL_MS);

  function draw(now) {
    frame = null;
    // Frame times fall on display refreshes, which can come a little before
    // the timer that asked for them; skip to the next one to keep the spacing.
    if (now - lastDrawn < spacing) {
      frame = requestAnimationFrame(draw);
      return;
    }
    const w = canvas.clientWidth;
    const h = canvas.clientHeight;
    displayed = w > 0 && h > 0;
    if (!displayed) return; // shown again, the size observer brings it back
    const ratio = Math.min(window.devicePixelRatio || 1, MAX_PIXEL_RATIO);
    // Resizing clears and reallocates the canvas, so only do it on a change.
    const pixelWidth = Math.round(w * ratio);
    const pixelHeight = Math.round(h * ratio);
    if (canvas.width !== pixelWidth || canvas.height !== pixelHeight) {
      canvas.width = pixelWidth;
      canvas.height = pixelHeight;
    }
    if (geometry?.w !== w || geometry?.h !== h || geometry?.ratio !== ratio) geometry = fieldGeometry(w, h, ratio);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    paintField(ctx, geometry, voice.level(), flowing() ? now / PHASE_MS_PER_RADIAN : STILL_PHASE);
    lastDrawn = now;
    if (capturing()) later(interval());
  }

  // Draws on the next animation frame, or after `delay` ms when the last
  // drawn frame was too recent; one request at a time.
  function later(delay) {
    if (frame !== null || timer !== null) return;
    spacing = delay;
    const wait = Math.max(0, lastDrawn + delay - performance.now());
    if (wait <= 0) {
      frame = requestAnimationFrame(draw);
      return;
    }
    timer = setTimeout(() => {
      timer = null;
      frame = requestAnimationFrame(draw);
    }, wait);
  }

  // Something that changes the picture happened: draw it on the next frame
  // that keeps the flowing spacing, dropping a slower pending schedule.
  function changed() {
    clearTimeout(timer);
    timer = null;
    spacing = Math.min(spacing, FLOW_INTERVAL_MS);
    later(FLOW_INTERVAL_MS);
  }

  new ResizeObserver(([entry]) => {
    const { width, height } = entry.contentRect;
    const shown = width > 0 && height > 0;
    if (!shown && !displayed) return;
    if (shown) {
      changed();
      return;
    }
    // Hidden: nothing is drawn or scheduled until the canvas shows again.
    clearTimeout(timer);
    timer = null;
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
    displayed = false;
  }).observe(canvas);

  reducedMotion.addEventListener('change', changed);
  // The resolution query matches only the current ratio; a new one is made
  // after every change.
  const watchRatio = () => {
    matchMedia(`(resolution: ${window.devicePixelRatio}dppx)`).addEventListener('change', () => {
      watchRatio();
      changed();
    }, { once: true });
  };
  watchRatio();
  voice.addEventListener?.('capture', changed);
}
