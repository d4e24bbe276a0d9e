// The waveform's painting worker. It owns the wave canvas, handed over by the
// page, and paints the frames the page asks for. A frame drawn here goes
// straight to the compositor, so the page's main thread runs no style, paint
// or commit for it.
import { fieldGeometry, paintField } from './wave-field.js';

let canvas = null;
let ctx = null;
let geometry = null;

const handlers = {
  // The canvas, once, from the page.
  canvas(message) {
    canvas = message.canvas;
    ctx = canvas.getContext('2d');
  },
  // A new displayed size or pixel ratio. Resizing clears and reallocates the
  // canvas, so the page sends this only on a change.
  size({ w, h, ratio }) {
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
    geometry = fieldGeometry(w, h, ratio);
  },
  frame({ level, phase }) {
    if (!geometry) return;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    paintField(ctx, geometry, level, phase);
  },
};

self.onmessage = ({ data }) => handlers[data.type]?.(data);
