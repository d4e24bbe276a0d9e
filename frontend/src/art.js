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

const FLOW_INTERVAL_MS = 70;
const STILL_INTERVAL_MS = 500;
const MAX_PIXEL_RATIO = 2;
const FIELD_START = 0.33;
const ROWS = 35;
const POINTS = 111;
const STILL_PHASE = 0.6;
const PHASE_MS_PER_RADIAN = 1100;
const OPACITY_CAP = 0.88;

// Draws one frame of the dotted wave field in CSS pixels.
function drawField(ctx, w, h, level, phase) {
  const start = FIELD_START * w;
  const span = w - start;
  const swing = h * (0.16 + 0.12 * level);
  for (let row = 0; row < ROWS; row += 1) {
    const t = row / (ROWS - 1);
    const rowOpacity = 0.32 + 0.58 * Math.sin(Math.PI * t);
    const green = Math.round(135 + 43 * t);
    const radius = 0.52 + 0.46 * Math.sin(Math.PI * t);
    const baseline = h * (0.41 + 0.49 * t);
    for (let p = 0; p < POINTS; p += 1) {
      const x = p / (POINTS - 1);
      const envelope = Math.sin(0.85 * Math.PI * x) ** 1.15;
      const y = baseline + envelope * swing
        * (Math.sin(9 * x + 3.4 * t + phase) + 0.55 * Math.cos(13 * x - 3 * t + 0.45 * phase));
      const opacity = Math.min(OPACITY_CAP, 1.6 * x) * rowOpacity;
      ctx.fillStyle = `rgba(255, ${green}, 88, ${opacity})`;
      ctx.beginPath();
      ctx.arc(start + x * span, y, radius, 0, 2 * Math.PI);
      ctx.fill();
    }
  }
}

// Animates the canvas for the life of the page; the height follows the
// engine's microphone level and the waves flow only while it captures.
export function waveform(canvas, voice) {
  const ctx = canvas.getContext('2d');
  const reducedMotion = matchMedia('(prefers-reduced-motion: reduce)');
  let lastDrawn = -Infinity;

  const frame = (now) => {
    requestAnimationFrame(frame);
    const flowing = Boolean(voice.stream) && !reducedMotion.matches;
    if (now - lastDrawn < (flowing ? FLOW_INTERVAL_MS : STILL_INTERVAL_MS)) return;
    lastDrawn = now;

    const w = canvas.clientWidth;
    const h = canvas.clientHeight;
    const ratio = Math.min(window.devicePixelRatio || 1, MAX_PIXEL_RATIO);
    if (w === 0 || h === 0) return;

    // Resizing clears and reallocates the canvas, so only do it on a change.
    const pixelWidth = Math.round(w * ratio);
    const pixelHeight = Math.round(h * ratio);
    if (canvas.width !== pixelWidth || canvas.height !== pixelHeight) {
      canvas.width = pixelWidth;
      canvas.height = pixelHeight;
    }
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);

    const level = voice.level();
    const phase = flowing ? now / PHASE_MS_PER_RADIAN : STILL_PHASE;
    drawField(ctx, w, h, level, phase);
  };
  requestAnimationFrame(frame);
}
