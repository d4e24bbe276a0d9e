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
  // One person, head and shoulders: the people in a channel, never a count of messages.
  person: '<circle cx="12" cy="8" r="4"/><path d="M4 20a8 8 0 0 1 16 0"/>',
  phone: '<path d="M5 4h3.5l2 5-2.5 1.5a11 11 0 0 0 5.5 5.5l1.5-2.5 5 2V19a2 2 0 0 1-2 2A16 16 0 0 1 3 6a2 2 0 0 1 2-2z"/>',
  exit: '<path d="M10 4H6a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h4M10 12h10M16 8l4 4-4 4"/>',
  send: '<path d="M21 3 3 10.5l7.5 3L13.5 21z"/><path d="M21 3 10.5 13.5"/>',
};

// Markup of one icon of the set, to be inserted as HTML.
export function icon(name) {
  const drawing = drawings[name];
  if (drawing === undefined) throw new Error(`unknown icon "${name}"`);
  return `<svg class="icon" viewBox="0 0 24 24" aria-hidden="true">${drawing}</svg>`;
}

// Eight frames a second keep the slow waves flowing. Each frame still costs
// the compositing and the window's repaint, over half a percent of a core
// where that is done in software, so more would make being on air the most
// expensive thing the client does.
const FLOW_INTERVAL_MS = 125;
const STILL_INTERVAL_MS = 500;
const MAX_PIXEL_RATIO = 2;
const STILL_PHASE = 0.6;
const PHASE_MS_PER_RADIAN = 1100;

// Keeps the canvas showing the wave field. The frames are painted by a worker
// that owns the canvas; this side decides when, and with what level and
// phase. Nothing runs while nothing can change: off air the picture is redrawn
// only when the displayed size, the pixel ratio, the motion preference, the
// page's visibility or the capture changes; on air it is redrawn every 125 ms
// (500 ms under reduced motion) while the canvas shows.
export function waveform(canvas, voice) {
  const painter = new Worker(new URL('./wave-painter.js', import.meta.url), { type: 'module' });
  const offscreen = canvas.transferControlToOffscreen();
  painter.postMessage({ type: 'canvas', canvas: offscreen }, [offscreen]);

  const reducedMotion = matchMedia('(prefers-reduced-motion: reduce)');
  let size = null; // the last size sent to the painter
  // The displayed size, as the size observer last saw it: reading it from the
  // canvas on every frame would make the page bring its layout up to date.
  let shown = { w: 0, h: 0 };
  let lastDrawn = -Infinity;
  let timer = null;
  let due = Infinity; // when the pending timer fires

  const capturing = () => Boolean(voice.stream);
  const flowing = () => capturing() && !reducedMotion.matches;
  // Only a capture moves the picture by itself; otherwise it stands still.
  const interval = () => (flowing() ? FLOW_INTERVAL_MS : STILL_INTERVAL_MS);

  function sendSize(w, h) {
    const ratio = Math.min(window.devicePixelRatio || 1, MAX_PIXEL_RATIO);
    if (size?.w === w && size?.h === h && size?.ratio === ratio) return;
    size = { w, h, ratio };
    painter.postMessage({ type: 'size', ...size });
  }

  function draw() {
    timer = null;
    due = Infinity;
    if (document.hidden) return; // shown again, the visibility listener brings it back
    const { w, h } = shown;
    if (w === 0 || h === 0) return; // shown again, the size observer brings it back
    const now = performance.now();
    sendSize(w, h);
    painter.postMessage({ type: 'frame', level: voice.level(), phase: flowing() ? now / PHASE_MS_PER_RADIAN : STILL_PHASE });
    lastDrawn = now;
    if (capturing()) later(interval());
  }

  // Draws once `delay` ms have passed since the last drawn frame; an earlier
  // request replaces a later one, so one timer is pending at most.
  function later(delay) {
    const at = lastDrawn + delay;
    if (timer !== null && due <= at) return;
    clearTimeout(timer);
    due = at;
    timer = setTimeout(draw, Math.max(0, at - performance.now()));
  }

  function stop() {
    clearTimeout(timer);
    timer = null;
    due = Infinity;
  }

  // Something that changes the picture happened: draw it as soon as the
  // flowing spacing allows.
  const changed = () => later(FLOW_INTERVAL_MS);

  new ResizeObserver(() => {
    // The layout is fresh here, so reading the size costs nothing.
    shown = { w: canvas.clientWidth, h: canvas.clientHeight };
    if (shown.w > 0 && shown.h > 0) {
      changed();
      return;
    }
    // Hidden: nothing is drawn or scheduled until the canvas shows again.
    stop();
  }).observe(canvas);

  document.addEventListener('visibilitychange', () => (document.hidden ? stop() : changed()));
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
