// The voice engine: microphone capture with a level meter, and a full WebRTC
// mesh with one peer connection per other participant on air. It is one
// object to the rest of the page; its methods are kept by job in voice/:
// capture and levels, the mesh and its signalling, devices, and output with
// per-person volume. It knows nothing of the server link: commands leave
// through `send`, and the client application hands it every incoming
// "signal" event.
import { captureJob } from './voice/capture.js';
import { meshJob } from './voice/mesh.js';
import { devicesJob } from './voice/devices.js';
import { outputJob } from './voice/output.js';
import { stopTracks } from './voice/tracks.js';
import { commands } from './commands.js';

export { LEVEL_GAIN } from './voice/capture.js';

// Dispatches "capture" whenever a capture starts, is replaced or ends, so
// views that only change with it need not poll `stream`.
export class Voice extends EventTarget {
  // Takes the callbacks either in order (send, changed, report, lost, preferences)
  // or as one record with those names.
  constructor(send, changed, report, lost, preferences) {
    super();
    if (send && typeof send === 'object') ({ send, changed, report, lost, preferences } = send);
    this.send = send;
    this.changed = changed;
    this.report = report;
    this.lost = lost;
    this.preferences = preferences;

    this.peers = new Map();
    this.servers = [];
    this.epoch = 0;
    this.muted = false;
    this.deaf = false;
    // Push to talk closes the microphone between presses without muting it
    // for the others: they see no change, they just hear nothing.
    this.open = true;
    // Per-person volume factors by voice id (1 is as loud as everyone else).
    this.personal = new Map();
    this.own = '';
    this.room = '';
    this.stream = null;
    // Why the engine is on air without a microphone, listening only; null
    // while it has one or is off air.
    this.refusal = null;
    // The meter's context asks for relaxed latency: it only feeds the level,
    // and its audio thread then wakes half as often. Per-person volumes play
    // voices, so they get an interactive context of their own, made on first use.
    this.meterContext = null;
    this.context = null;
    this.source = null;
    this.meter = null;
    this.samples = null;
  }

  // listenIfRefused: a call goes on air listening only when the microphone is
  // refused or missing, rather than failing and never ringing the friend. It
  // counts as muted, so the others and the tray show the microphone off.
  async start(room, { listenIfRefused = false } = {}) {
    const epoch = ++this.epoch;
    const prefs = this.preferences();
    const { stream, refusal } = listenIfRefused
      ? await this.captureOrListen(prefs)
      : { stream: await this.capture(prefs), refusal: null };
    if (epoch !== this.epoch) {
      stopTracks(stream);
      return;
    }
    this.room = room;
    this.refusal = refusal;
    if (refusal) this.muted = true;
    this.adopt(stream);
    await this.send(commands.voice(room, { enabled: true, muted: this.muted }));
  }

  stop() {
    this.epoch++;
    for (const id of [...this.peers.keys()]) this.remove(id);
    const captured = this.stream !== null;
    if (captured) stopTracks(this.stream);
    this.stream = null;
    this.refusal = null;
    this.source = null;
    this.meter = null;
    for (const context of [this.meterContext, this.context]) context?.close().catch(() => {});
    this.meterContext = null;
    this.context = null;
    this.own = '';
    this.room = '';
    this.muted = false;
    this.deaf = false;
    this.personal.clear(); // voice ids are given anew for every stay on air
    if (captured) this.dispatchEvent(new Event('capture'));
    this.changed();
  }
}

Object.assign(Voice.prototype, captureJob, meshJob, devicesJob, outputJob);
