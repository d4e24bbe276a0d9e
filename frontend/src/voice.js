// The voice engine: microphone capture with a level meter, a WebRTC mesh with
// one peer connection per other participant on air, and the output that
// plays each of them. It is one object to the rest of the page, made of three
// parts in voice/ that talk through small calls: the capture hands its stream
// to the mesh, the mesh hands every voice it hears to the output. It knows
// nothing of the server link or of the page's model: commands leave through
// `send`, the client application hands it every incoming "signal" event, and
// after each change it hands `changed` a record of what the views may show
// of it (see the record makers below).
import { Capture } from './voice/capture.js';
import { Mesh } from './voice/mesh.js';
import { Output } from './voice/output.js';
import { changeDevices } from './voice/devices.js';
import { stopTracks } from './voice/tracks.js';
import { commands } from './commands.js';
import { LEVEL_GAIN } from './levels.js';

// What the views may show of each part, as the records `changed` is given.
// A record names only the fields of the parts that changed; the model keeps
// the others. links: voice id -> that peer connection's state, one entry per
// other member on air.
const captureRecord = (capture) => ({
  onAir: capture.stream !== null,
  refusal: capture.refusal,
  muted: capture.muted,
  live: capture.live(),
});
const outputRecord = (output) => ({ deaf: output.deaf });
const meshRecord = (mesh) => ({ own: mesh.own, links: mesh.links() });

// Dispatches "capture" whenever a capture starts, is replaced or ends, so
// the waveform, which only changes with it, need not poll `stream`.
export class Voice extends EventTarget {
  // Takes the callbacks either in order (send, changed, report, lost, preferences)
  // or as one record with those names. changed(record): after each change,
  // once, with the fields it touched.
  constructor(send, changed, report, lost, preferences) {
    super();
    if (send && typeof send === 'object') ({ send, changed, report, lost, preferences } = send);
    this.send = send;
    this.changed = changed;
    this.report = report;
    this.lost = lost;
    this.preferences = preferences;
    // Counts starts and stops, so work that one of them overtook is dropped.
    this.epoch = 0;
    this.room = '';
    this.capture = new Capture({
      adopted: () => {
        this.dispatchEvent(new Event('capture'));
        this.changed(captureRecord(this.capture));
      },
      lost: () => this.lost(),
    });
    this.output = new Output({ preferences, report });
    this.mesh = new Mesh({
      send,
      report,
      changed: () => this.changed(meshRecord(this.mesh)),
      local: () => ({ room: this.room, stream: this.capture.stream }),
      listener: this.output,
    });
  }

  get stream() { return this.capture.stream; }
  get refusal() { return this.capture.refusal; }
  get muted() { return this.capture.muted; }
  set muted(value) { this.capture.muted = value; }
  get deaf() { return this.output.deaf; }
  get own() { return this.mesh.own; }
  get peers() { return this.mesh.peers; }
  get servers() { return this.mesh.servers; }
  set servers(value) { this.mesh.servers = value; }

  // listenIfRefused: a call goes on air listening only when the microphone is
  // refused or missing, rather than failing and never ringing the friend. It
  // counts as muted, so the others and the tray show the microphone off.
  async start(room, { listenIfRefused = false } = {}) {
    const epoch = ++this.epoch;
    const { capture } = this;
    const prefs = this.preferences();
    const { stream, refusal } = listenIfRefused
      ? await capture.captureOrListen(prefs)
      : { stream: await capture.capture(prefs), refusal: null };
    if (epoch !== this.epoch) {
      stopTracks(stream);
      return;
    }
    this.room = room;
    capture.begin(stream, refusal);
    await this.send(commands.voice(room, { enabled: true, muted: this.muted }));
  }

  stop() {
    this.epoch++;
    this.mesh.leave();
    const captured = this.capture.end();
    this.output.end();
    this.room = '';
    if (captured) this.dispatchEvent(new Event('capture'));
    this.changed({ ...captureRecord(this.capture), ...outputRecord(this.output), ...meshRecord(this.mesh) });
  }

  // Peers are made only while something is captured, even listening only.
  // The peers it drops and the own voice id it takes are told once, even
  // when making a peer fails halfway.
  sync(own, members) {
    if (!this.capture.stream) return;
    try {
      this.mesh.sync(own, members);
    } finally {
      this.changed(meshRecord(this.mesh));
    }
  }

  receive(event) {
    this.mesh.receive(event);
  }

  // Drops every peer and the own voice id, keeping the capture: the server
  // gave this stay up, and the next one is a new voice id with new connections.
  leaveMesh() {
    this.mesh.leave();
    this.changed(meshRecord(this.mesh));
  }

  // Whether the microphone reaches the others now.
  live() {
    return this.capture.live();
  }

  level() {
    return this.capture.level();
  }

  peerLevel(id) {
    return this.mesh.level(id);
  }

  // How loud a voice id is now, the own one or a peer's, 0 to 1 of full
  // scale: the meter's gain is divided out, so the two compare.
  levelOf(id) {
    return id === this.mesh.own ? this.level() / LEVEL_GAIN : this.peerLevel(id);
  }

  mute(value) {
    this.capture.mute(value);
    this.changed(captureRecord(this.capture));
  }

  // Opens or closes the microphone for push to talk; nothing is sent.
  talk(open) {
    if (this.capture.talk(open)) this.changed(captureRecord(this.capture));
  }

  deafen(value) {
    this.output.deafen(value);
    this.changed(outputRecord(this.output));
  }

  setPersonalVolume(id, factor) {
    this.output.setPersonalVolume(id, factor);
  }

  applyDevices(prefs) {
    return changeDevices(this, prefs);
  }
}
