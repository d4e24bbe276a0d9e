// The dotted wave field behind the voice card: its geometry and a painter
// that rasterises one frame of it. Plain computation on a 2D context, so it
// runs in the painting worker as well as in the page.

const FIELD_START = 0.33;
const ROWS = 35;
const POINTS = 111;
const OPACITY_CAP = 0.88;
const OPACITY_SLOPE = 1.6;

// A dot is stamped from a mask made for where its centre falls within its
// pixel: in steps of an eighth of a pixel across and a sixteenth down, so
// every dot lands within 1/16 of a pixel of its place. The masks' coverage is
// sampled over eight sub-columns per pixel, exact in height within each.
const X_STEPS = 8;
const Y_STEPS = 16;
const MASK_SAMPLES = 8;
// Each mask's shape in the store: left, top, columns, rows, and where its
// coverage starts.
const SHAPE_FIELDS = 5;

// What does not change from frame to frame at one size and pixel ratio: each
// point's share of the two wave components; each row's baseline and colour;
// for every dot its pixel column, its ink and which of its row's masks fits
// it across; and the masks themselves, all in one flat store so that a frame
// reads them from a few arrays rather than thousands of small ones.
export function fieldGeometry(w, h, ratio) {
  const start = FIELD_START * w;
  const span = w - start;
  const points = Array.from({ length: POINTS }, (_, p) => {
    const x = p / (POINTS - 1);
    return {
      deviceX: (start + x * span) * ratio,
      fade: Math.min(OPACITY_CAP, OPACITY_SLOPE * x),
      envelope: Math.sin(0.85 * Math.PI * x) ** 1.15,
      sin9: Math.sin(9 * x),
      cos9: Math.cos(9 * x),
      sin13: Math.sin(13 * x),
      cos13: Math.cos(13 * x),
    };
  });
  const masks = new MaskStore();
  const dotColumns = new Int32Array(ROWS * POINTS);
  const dotMasks = new Int32Array(ROWS * POINTS); // first mask for the dot's place across
  const dotInks = new Float32Array(ROWS * POINTS);
  const rows = Array.from({ length: ROWS }, (_, row) => {
    const t = row / (ROWS - 1);
    const opacity = 0.32 + 0.58 * Math.sin(Math.PI * t);
    const firstMask = masks.addDot((0.52 + 0.46 * Math.sin(Math.PI * t)) * ratio);
    points.forEach(({ deviceX, fade }, i) => {
      const dot = row * POINTS + i;
      dotColumns[dot] = Math.floor(deviceX);
      const across = Math.min(X_STEPS - 1, Math.floor((deviceX - dotColumns[dot]) * X_STEPS));
      dotMasks[dot] = firstMask + across * Y_STEPS;
      dotInks[dot] = fade * opacity;
    });
    return { t, baseline: h * (0.41 + 0.49 * t), green: Math.round(135 + 43 * t) };
  });
  return { w, h, ratio, points, rows, masks: masks.done(), dotColumns, dotMasks, dotInks, image: null };
}

// Coverage masks of round dots, one per place of a dot's centre within a
// pixel (X_STEPS across by Y_STEPS down): the pixels it touches, relative to
// the centre's pixel, and how much of each it covers, 0 to 1.
class MaskStore {
  constructor() {
    this.shapes = []; // SHAPE_FIELDS numbers per mask
    this.cover = [];
  }

  // Adds the masks of a dot of radius r; returns the index of the first.
  addDot(r) {
    const first = this.shapes.length / SHAPE_FIELDS;
    for (let xs = 0; xs < X_STEPS; xs++) {
      for (let ys = 0; ys < Y_STEPS; ys++) this.add(r, (xs + 0.5) / X_STEPS, (ys + 0.5) / Y_STEPS);
    }
    return first;
  }

  add(r, cx, cy) {
    const left = Math.floor(cx - r);
    const top = Math.floor(cy - r);
    const cols = Math.floor(cx + r) - left + 1;
    const rows = Math.floor(cy + r) - top + 1;
    const offset = this.cover.length;
    this.shapes.push(left, top, cols, rows, offset);
    for (let i = 0; i < cols * rows; i++) this.cover.push(0);
    for (let c = 0; c < cols; c++) {
      for (let k = 0; k < MASK_SAMPLES; k++) {
        const dx = left + c + (k + 0.5) / MASK_SAMPLES - cx;
        const half = Math.sqrt(Math.max(0, r * r - dx * dx));
        for (let row = 0; row < rows; row++) {
          const covered = Math.min(top + row + 1, cy + half) - Math.max(top + row, cy - half);
          if (covered > 0) this.cover[offset + row * cols + c] += covered / MASK_SAMPLES;
        }
      }
    }
  }

  done() {
    return { shapes: Int32Array.from(this.shapes), cover: Float32Array.from(this.cover) };
  }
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
  const { h, ratio, points, rows, masks, dotColumns, dotMasks, dotInks } = geometry;
  const swing = h * (0.16 + 0.12 * level);
  for (let row = 0; row < ROWS; row++) {
    const { t, baseline, green } = rows[row];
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
      const pixelRow = Math.floor(y);
      const dot = row * POINTS + i;
      const mask = dotMasks[dot] + Math.floor((y - pixelRow) * Y_STEPS);
      stampDot(image, bounds, masks, mask, dotColumns[dot], pixelRow, dotInks[dot], green);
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

// Stamps one dot's mask, scaled by its ink, onto the image at the pixel of
// its centre, over what is there (source-over), and widens the bounds to the
// pixels it can touch.
function stampDot(image, bounds, { shapes, cover }, mask, column, row, ink, green) {
  const { data, width, height } = image;
  const shape = mask * SHAPE_FIELDS;
  const x0 = column + shapes[shape];
  const y0 = row + shapes[shape + 1];
  const cols = shapes[shape + 2];
  const left = Math.max(0, x0);
  const right = Math.min(width - 1, x0 + cols - 1);
  const top = Math.max(0, y0);
  const bottom = Math.min(height - 1, y0 + shapes[shape + 3] - 1);
  if (ink <= 0 || left > right || top > bottom) return;
  for (let py = top; py <= bottom; py++) {
    const coverRow = shapes[shape + 4] + (py - y0) * cols - x0;
    for (let px = left; px <= right; px++) {
      const alpha = cover[coverRow + px] * ink;
      if (alpha > 0) blend(data, (py * width + px) * 4, green, alpha);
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
