// The voice engine: microphone capture with a level meter, and a full WebRTC
// mesh with one peer connection per other participant on air. It knows
// nothing of the server link: commands leave through `send`, and the client
// application hands it every incoming "signal" event.
import { TEXT } from './texts.js';

const METER_SIZE = 256;
// The meter's audio context renders about a tenth of a second at a time: the
// level is read about ten times a second anyway, and each rendering wakes two
// audio threads, so a shorter buffer would only cost more CPU while on air.
const METER_LATENCY_S = 0.1;
// `level()` reports the microphone's RMS times this, so speech fills the meter.
export const LEVEL_GAIN = 4;
const MAX_ICE_RESTARTS = 2;

function stopTracks(stream) {
  for (const track of stream.getTracks()) track.stop();
}

function firstAudioTrack(stream) {
  return stream?.getAudioTracks()[0] ?? null;
}

// Waits for every operation, then fails with the first failure in list order,
// so that nothing is still under way when the caller hears of it.
async function settleAll(operations) {
  const outcomes = await Promise.allSettled(operations);
  const failure = outcomes.find((outcome) => outcome.status === 'rejected');
  if (failure) throw failure.reason;
}

// A gain that is not in use is cut off from its input and its anchor paused,
// so the audio thread does no work for it.
function switchBoost(boost, on) {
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

// Plain code-unit order, the same on both ends, so exactly one side of a pair offers.
function sortsBefore(a, b) {
  return a < b;
}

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
    // The meter's context asks for relaxed latency: it only feeds the level,
    // and its audio thread then wakes half as often. Per-person volumes play
    // voices, so they get an interactive context of their own, made on first use.
    this.meterContext = null;
    this.context = null;
    this.source = null;
    this.meter = null;
    this.samples = null;
  }

  async capture(prefs) {
    if (typeof navigator.mediaDevices?.getUserMedia !== 'function') throw new Error(TEXT.noCapture);
    const audio = {
      echoCancellation: true,
      noiseSuppression: prefs.noise,
      autoGainControl: true,
    };
    // exact: a chosen microphone that is missing must fail, not fall back.
    if (prefs.input) audio.deviceId = { exact: prefs.input };
    return navigator.mediaDevices.getUserMedia({ audio, video: false });
  }

  async start(room) {
    const epoch = ++this.epoch;
    const stream = await this.capture(this.preferences());
    if (epoch !== this.epoch) {
      stopTracks(stream);
      return;
    }
    this.room = room;
    this.adopt(stream);
    await this.send({ type: 'voice', room, enabled: true, muted: this.muted });
  }

  adopt(stream) {
    const previous = this.stream;
    this.stream = stream;
    const track = firstAudioTrack(stream);
    if (track) {
      track.enabled = this.live();
      // "ended" fires only when the track ends on its own, never after stop().
      track.addEventListener('ended', () => {
        if (this.stream === stream) this.lost();
      });
    }
    if (previous) stopTracks(previous);
    this.buildMeter(stream);
    this.dispatchEvent(new Event('capture'));
    this.changed();
  }

  buildMeter(stream) {
    try {
      this.meterContext ??= new AudioContext({ latencyHint: METER_LATENCY_S });
      this.source?.disconnect();
      this.source = this.meterContext.createMediaStreamSource(stream);
      const meter = this.meterContext.createAnalyser();
      meter.fftSize = METER_SIZE;
      this.samples = new Uint8Array(meter.fftSize);
      // The analyser feeds no output: the user never hears their own microphone.
      this.source.connect(meter);
      this.meter = meter;
      this.meterContext.resume().catch(() => {});
    } catch {
      this.meter = null;
    }
  }

  // Whether the microphone reaches the others now.
  live() {
    return !this.muted && this.open;
  }

  // RMS of the last samples as a fraction of full scale, times LEVEL_GAIN, capped at 1.
  level() {
    if (!this.meter || !this.live()) return 0;
    const samples = this.samples;
    this.meter.getByteTimeDomainData(samples);
    let sum = 0;
    for (let i = 0; i < samples.length; i++) {
      const d = (samples[i] - 128) / 128;
      sum += d * d;
    }
    return Math.min(1, LEVEL_GAIN * Math.sqrt(sum / samples.length));
  }

  async applyDevices(prefs) {
    const old = this.preferences();
    const epoch = this.epoch;
    if (this.stream && (prefs.input !== old.input || prefs.noise !== old.noise)) {
      const stream = await this.capture(prefs);
      if (epoch !== this.epoch) {
        stopTracks(stream);
        return;
      }
      const track = firstAudioTrack(stream);
      track.enabled = this.live();

      try {
        await settleAll(this.senders().map((sender) => sender.replaceTrack(track)));
      } catch (error) {
        const current = firstAudioTrack(this.stream);
        await Promise.allSettled(this.senders().map((sender) => sender.replaceTrack(current)));
        stopTracks(stream);
        throw error;
      }
      if (epoch !== this.epoch) {
        stopTracks(stream);
        return;
      }
      this.adopt(stream);
      // Peers created while the capture was pending were given the old track.
      await settleAll(this.senders().map((sender) => sender.replaceTrack(track)));
    }
    try {
      await settleAll([...this.peers.values()].map((peer) => this.output(peer, prefs)));
    } catch (error) {
      // The platform names a missing output device NotFoundError, which the
      // page would show as a missing microphone.
      throw new Error(TEXT.outputUnavailable, { cause: error });
    }
  }

  senders() {
    return [...this.peers.values()].map((peer) => peer.sender);
  }

  async output(peer, prefs = this.preferences()) {
    const { audio } = peer;
    // Without Web Audio the element's own volume does what it can: up to 100 %.
    const personal = this.route(peer) ? 1 : Math.min(1, this.factor(peer));
    audio.volume = (prefs.volume / 100) * personal;
    audio.muted = this.deaf;
    if (typeof audio.setSinkId === 'function' && audio.sinkId !== prefs.output) {
      await audio.setSinkId(prefs.output);
    }
  }

  factor(peer) {
    return this.personal.get(peer.id) ?? 1;
  }

  // Sets one person's volume on top of the global one: 0 silences them, 2 doubles them.
  setPersonalVolume(id, factor) {
    if ((this.personal.get(id) ?? 1) === factor) return;
    if (factor === 1) this.personal.delete(id);
    else this.personal.set(id, factor);
    const peer = this.peers.get(id);
    if (peer?.remote) this.output(peer).catch(() => this.report(TEXT.outputFailed));
  }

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
  }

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
  }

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
  }

  // The audio level of the peer's last received packets, 0 to 1 of full scale.
  peerLevel(id) {
    const receiver = this.peers.get(id)?.pc.getReceivers()[0];
    const [source] = receiver?.getSynchronizationSources?.() ?? [];
    return source?.audioLevel ?? 0;
  }

  mute(value) {
    this.muted = value;
    this.applyLive();
    this.changed();
  }

  // Opens or closes the microphone for push to talk; nothing is sent.
  talk(open) {
    if (this.open === open) return;
    this.open = open;
    this.applyLive();
    this.changed();
  }

  applyLive() {
    // Disabled, never stopped: the connections stay up and nothing renegotiates.
    for (const track of this.stream?.getAudioTracks() ?? []) track.enabled = this.live();
  }

  deafen(value) {
    this.deaf = value;
    for (const { audio } of this.peers.values()) {
      audio.muted = value;
      if (!value && audio.srcObject) audio.play().catch(() => this.report(TEXT.playbackBlocked));
    }
    this.changed();
  }

  sync(own, members) {
    if (!this.stream || !own) return;
    this.own = own;
    const wanted = new Set();
    for (const member of members ?? []) {
      const id = member?.voice;
      if (typeof id === 'string' && id !== '' && id !== own) wanted.add(id);
    }
    for (const id of [...this.peers.keys()]) if (!wanted.has(id)) this.remove(id);
    for (const id of wanted) if (!this.peers.has(id)) this.add(id);
  }

  add(id) {
    const pc = new RTCPeerConnection({ iceServers: this.servers });
    const audio = document.createElement('audio');
    audio.autoplay = true;
    audio.hidden = true;
    document.body.append(audio);
    const sender = pc.addTrack(firstAudioTrack(this.stream), this.stream);

    const peer = { id, pc, sender, audio, remote: null, boost: null, pending: [], queue: Promise.resolve(), attempts: 0, signal: null };
    this.peers.set(id, peer);

    const { own, room } = this;
    const current = () => this.peers.get(id) === peer;
    // A removed or replaced peer never speaks again, even from a queued step.
    peer.signal = async (data) => {
      if (!current()) return;
      await this.send({ type: 'signal', room, from: own, to: id, data });
    };

    pc.onicecandidate = (event) => {
      if (!event.candidate) return;
      peer.signal({ candidate: event.candidate.toJSON() }).catch((error) => this.report(error));
    };
    pc.ontrack = (event) => this.play(peer, event, current);

    const offerer = sortsBefore(own, id);
    const offer = async (restart) => {
      const description = await pc.createOffer({ iceRestart: restart });
      await pc.setLocalDescription(description);
      await peer.signal({ description: pc.localDescription.toJSON() });
    };
    pc.onconnectionstatechange = () => {
      this.changed();
      // Never reset: at most two restarts per record, even after a recovery.
      if (pc.connectionState === 'failed' && offerer && peer.attempts++ < MAX_ICE_RESTARTS) {
        this.enqueue(peer, () => offer(true));
      }
    };

    if (offerer) this.enqueue(peer, () => offer(false));
    this.changed();
  }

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
  }

  enqueue(peer, operation) {
    peer.queue = peer.queue.then(operation).catch(() => {
      if (peer.pc.signalingState !== 'closed') this.report(TEXT.negotiationFailed);
    });
  }

  receive(event) {
    const peer = this.peers.get(event?.from);
    if (!peer || !this.own || event.to !== this.own) return;
    this.enqueue(peer, () => this.negotiate(peer, event.data));
  }

  async negotiate(peer, data) {
    const { description, candidate } = data ?? {};
    const { pc } = peer;
    if (description) {
      await pc.setRemoteDescription(description);
      for (const held of peer.pending.splice(0)) await pc.addIceCandidate(held);
      if (description.type === 'offer') {
        await pc.setLocalDescription(await pc.createAnswer());
        await peer.signal({ description: pc.localDescription.toJSON() });
      }
    } else if (candidate) {
      // Decided when the step runs: a description queued earlier has been applied by now.
      if (pc.remoteDescription) await pc.addIceCandidate(candidate);
      else peer.pending.push(candidate);
    }
  }

  remove(id) {
    const peer = this.peers.get(id);
    if (!peer) return;
    this.peers.delete(id);
    this.personal.delete(id);
    const { pc, audio, boost } = peer;
    pc.onconnectionstatechange = null;
    pc.ontrack = null;
    pc.onicecandidate = null;
    // A closed connection also silences failures of steps still queued.
    pc.close();
    audio.srcObject = null;
    audio.remove();
    if (boost) {
      switchBoost(boost, false);
      boost.anchor.srcObject = null;
    }
  }

  stop() {
    this.epoch++;
    for (const id of [...this.peers.keys()]) this.remove(id);
    const captured = this.stream !== null;
    if (captured) stopTracks(this.stream);
    this.stream = null;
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
