// Playing the others: each peer's voice on its own element, on the chosen
// output device, at the global volume times that person's own, through a
// gain when the person is made louder than 100 %. These are methods of
// `Voice`; they know nothing of signalling or of the microphone.
import { TEXT } from '../texts.js';

// A gain that is not in use is cut off from its input and its anchor paused,
// so the audio thread does no work for it.
export function switchBoost(boost, on) {
  if (boost.on === on) return;
  boost.on = on;
  if (on) {
    boost.input.connect(boost.gain);
    boost.anchor.play().catch(() => {});
  } else {
    boost.input.disconnect();
    boost.anchor.pause();
  }
}

export const outputJob = {
  async output(peer, prefs = this.preferences()) {
    const { audio } = peer;
    // Without Web Audio the element's own volume does what it can: up to 100 %.
    const personal = this.route(peer) ? 1 : Math.min(1, this.factor(peer));
    audio.volume = (prefs.volume / 100) * personal;
    audio.muted = this.deaf;
    if (typeof audio.setSinkId === 'function' && audio.sinkId !== prefs.output) {
      await audio.setSinkId(prefs.output);
    }
  },

  factor(peer) {
    return this.personal.get(peer.id) ?? 1;
  },

  // Sets one person's volume on top of the global one: 0 silences them, 2 doubles them.
  setPersonalVolume(id, factor) {
    if ((this.personal.get(id) ?? 1) === factor) return;
    if (factor === 1) this.personal.delete(id);
    else this.personal.set(id, factor);
    const peer = this.peers.get(id);
    if (peer?.remote) this.output(peer).catch(() => this.report(TEXT.outputFailed));
  },

  // Plays the peer's stream straight, or through a gain when the user gave
  // this person a volume of their own (only a gain goes above 100 %). The
  // gain's output is a media stream the same element plays, so the chosen
  // output device (setSinkId) still applies. Tells whether the gain is used.
  route(peer) {
    if (!peer.remote) return false;
    const boosted = this.factor(peer) !== 1 && this.mixer() !== null;
    if (boosted) {
      peer.boost ??= this.boost(peer.remote);
      peer.boost.gain.gain.value = this.factor(peer);
    }
    if (peer.boost) switchBoost(peer.boost, boosted);
    const source = boosted ? peer.boost.output.stream : peer.remote;
    if (peer.audio.srcObject !== source) peer.audio.srcObject = source;
    return boosted;
  },

  // The context that plays boosted voices; null where Web Audio is missing.
  mixer() {
    if (this.context) return this.context;
    try {
      this.context = new AudioContext();
    } catch {
      return null;
    }
    this.context.resume().catch(() => {});
    return this.context;
  },

  // Made once per peer and kept while the peer lasts.
  boost(remote) {
    const input = this.context.createMediaStreamSource(remote);
    const gain = this.context.createGain();
    const output = this.context.createMediaStreamDestination();
    gain.connect(output);
    // Chromium feeds a remote WebRTC stream into Web Audio only while some
    // media element plays it too; this one stays muted.
    const anchor = new Audio();
    anchor.muted = true;
    anchor.srcObject = remote;
    return { input, gain, output, anchor, on: false };
  },

  // The audio level of the peer's last received packets, 0 to 1 of full scale.
  peerLevel(id) {
    const receiver = this.peers.get(id)?.pc.getReceivers()[0];
    const [source] = receiver?.getSynchronizationSources?.() ?? [];
    return source?.audioLevel ?? 0;
  },

  deafen(value) {
    this.deaf = value;
    for (const { audio } of this.peers.values()) {
      audio.muted = value;
      if (!value && audio.srcObject) audio.play().catch(() => this.report(TEXT.playbackBlocked));
    }
    this.changed();
  },

  async play(peer, event, current) {
    const { audio } = peer;
    peer.remote = event.streams[0] ?? new MediaStream([event.track]);
    try {
      await this.output(peer);
    } catch {
      if (current()) this.report(TEXT.outputFailed);
    }
    try {
      await audio.play();
    } catch {
      // A removed peer's element aborts its playback; that is no refusal.
      if (current()) this.report(TEXT.pressSoundTwice);
    }
  },
};
