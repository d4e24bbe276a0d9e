// The microphone: capturing it with the chosen device and noise setting, the
// level meter that reads it, and muting or, for push to talk, closing it. It
// knows nothing of peers, of how the others are heard, or of the server: it
// tells its owner when it holds another stream and when the track is lost.
import { TEXT } from '../texts.js';
import { stopTracks, firstAudioTrack } from './tracks.js';
import { LEVEL_GAIN } from '../levels.js';

// `level()` reports the microphone's RMS times LEVEL_GAIN, so speech fills the meter.
export { LEVEL_GAIN };

const METER_SIZE = 256;
// The meter's audio context renders about a tenth of a second at a time: the
// level is read about ten times a second anyway, and each rendering wakes two
// audio threads, so a shorter buffer would only cost more CPU while on air.
const METER_LATENCY_S = 0.1;

// The ways a capture fails that leave a call listening only: no microphone,
// none the person allows, the chosen one gone, or no capture at all. Others,
// such as a device busy elsewhere, may pass, so they end the attempt.
const LISTENABLE_REFUSALS = new Set(['NotFoundError', 'NotAllowedError', 'OverconstrainedError', 'NotSupportedError']);

export class Capture {
  // adopted: called after each new stream is held. lost: the track ended on its own.
  constructor({ adopted, lost }) {
    this.adopted = adopted;
    this.lost = lost;
    this.stream = null;
    // Why the call is on air without a microphone, listening only; null
    // while there is one or nothing is captured.
    this.refusal = null;
    this.muted = false;
    // Push to talk closes the microphone between presses without muting it
    // for the others: they see no change, they just hear nothing.
    this.open = true;
    // The meter's context asks for relaxed latency: it only feeds the level,
    // and its audio thread then wakes half as often.
    this.meterContext = null;
    this.source = null;
    this.meter = null;
    this.samples = null;
  }

  async capture(prefs) {
    if (typeof navigator.mediaDevices?.getUserMedia !== 'function') {
      // Named as the platform names what it cannot do, so a call can go on listening.
      throw Object.assign(new Error(TEXT.noCapture), { name: 'NotSupportedError' });
    }
    const audio = {
      echoCancellation: true,
      noiseSuppression: prefs.noise,
      autoGainControl: true,
    };
    // exact: a chosen microphone that is missing must fail, not fall back.
    if (prefs.input) audio.deviceId = { exact: prefs.input };
    return navigator.mediaDevices.getUserMedia({ audio, video: false });
  }

  // For a call: a refused or missing microphone gives an empty stream, so the
  // person still joins and hears the others, and the refusal to show why.
  async captureOrListen(prefs) {
    try {
      return { stream: await this.capture(prefs), refusal: null };
    } catch (error) {
      if (!LISTENABLE_REFUSALS.has(error?.name)) throw error;
      return { stream: new MediaStream(), refusal: error };
    }
  }

  // A stay's first stream; listening only (refused), it counts as muted.
  begin(stream, refusal) {
    this.refusal = refusal;
    if (refusal) this.muted = true;
    this.adopt(stream);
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
    // Listening only, there is nothing to measure: the level stays 0.
    if (track) this.buildMeter(stream);
    else this.meter = null;
    this.adopted();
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

  mute(value) {
    this.muted = value;
    this.applyLive();
  }

  // Opens or closes the microphone for push to talk; tells whether that changed it.
  talk(open) {
    if (this.open === open) return false;
    this.open = open;
    this.applyLive();
    return true;
  }

  applyLive() {
    // Disabled, never stopped: the connections stay up and nothing renegotiates.
    for (const track of this.stream?.getAudioTracks() ?? []) track.enabled = this.live();
  }

  // Stops the microphone and the meter and forgets the mute; push to talk's
  // state is the page's, so it stays. Tells whether a stream was held.
  end() {
    const captured = this.stream !== null;
    if (captured) stopTracks(this.stream);
    this.stream = null;
    this.refusal = null;
    this.source = null;
    this.meter = null;
    this.meterContext?.close().catch(() => {});
    this.meterContext = null;
    this.muted = false;
    return captured;
  }
}
