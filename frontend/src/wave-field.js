// The dotted wave field behind the voice card: its geometry and a painter
// that rasterises one frame of it. Plain computation on a 2D context, so it
// runs in the painting worker as well as in the page.

const FIELD_START = 0.33;
const ROWS = 35;
const POINTS = 111;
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
// and widens the bounds to the pixels it can touch.
function inkDot(image, bounds, dot, y, radius, green) {
  const { data, width, height } = image;
  const top = Math.max(0, Math.floor(y - radius));
  const bottom = Math.min(height - 1, Math.floor(y + radius));
  const left = Math.max(0, dot.first);
  const right = Math.min(width - 1, dot.first + dot.count - 1);
  if (top > bottom || left > right) return;
  for (let px = left; px <= right; px++) {
    const c = px - dot.first;
    const ink = dot.ink[c];
    if (ink <= 0) continue;
    const first = c * COVERAGE_COLUMNS;
    for (let py = top; py <= bottom; py++) {
      let covered = 0;
      for (let k = first; k < first + COVERAGE_COLUMNS; k++) {
        const half = dot.halfHeights[k];
        const span = Math.min(py + 1, y + half) - Math.max(py, y - half);
        if (span > 0) covered += span;
      }
      if (covered > 0) blend(data, (py * width + px) * 4, green, covered * ink);
    }
  }
  if (top < bounds.top) bounds.top = top;
  if (bottom > bounds.bottom) bounds.bottom = bottom;
  if (left < bounds.left) bounds.left = left;
  if (right > bounds.right) bounds.right = right;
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
