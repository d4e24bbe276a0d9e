// The ring tone of an incoming call, made in Web Audio: a 425 Hz tone, one
// second on and four off. The rhythm comes from a slow oscillator shaped into
// an on/off gate, so the audio thread plays it without any page timer.

const TONE_HZ = 425;
const CYCLE_S = 5;
const ON_S = 1;
const LOUDNESS = 0.12;
const GATE_STEPS = 1024;

// Maps a sine of period CYCLE_S to 1 during its top ON_S seconds, else 0.
function gateCurve() {
  const edge = Math.cos((Math.PI * ON_S) / CYCLE_S);
  const curve = new Float32Array(GATE_STEPS);
  for (let i = 0; i < GATE_STEPS; i++) {
    const input = (2 * i) / (GATE_STEPS - 1) - 1;
    curve[i] = input > edge ? 1 : 0;
  }
  return curve;
}

export class Ringer {
  constructor() {
    this.context = null;
    this.sources = [];
  }

  get ringing() {
    return this.context !== null;
  }

  // Starts the tone unless it is already playing. A page that may not play
  // sound (no Web Audio) rings silently; the call row still shows.
  start() {
    if (this.context) return;
    try {
      this.context = new AudioContext();
      this.sources = this.play(this.context);
      this.context.resume().catch(() => {});
    } catch {
      this.stop();
    }
  }

  play(context) {
    const tone = new OscillatorNode(context, { frequency: TONE_HZ });
    const rhythm = new OscillatorNode(context, { frequency: 1 / CYCLE_S });
    // A cosine: the cycle starts at its top, so the first ring sounds at once.
    rhythm.setPeriodicWave(new PeriodicWave(context, { real: [0, 1], imag: [0, 0] }));
    const gate = new WaveShaperNode(context, { curve: gateCurve() });
    const envelope = new GainNode(context, { gain: 0 });
    const volume = new GainNode(context, { gain: LOUDNESS });
    rhythm.connect(gate).connect(envelope.gain);
    tone.connect(envelope).connect(volume).connect(context.destination);
    tone.start();
    rhythm.start();
    return [tone, rhythm];
  }

  // Stops the tone and releases the audio device.
  stop() {
    if (!this.context) return;
    for (const source of this.sources) source.stop();
    this.sources = [];
    this.context.close().catch(() => {});
    this.context = null;
  }
}
