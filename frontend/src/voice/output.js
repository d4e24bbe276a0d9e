// Playing the others: each voice on its own element, on the chosen output
// device, at the global volume times that person's own, through a gain when
// the person is made louder than 100 %. It knows nothing of signalling, of
// connections or of the microphone: it is told when a voice is expected, when
// its audio arrives and when it is gone, all by voice id.
import { TEXT } from '../texts.js';
import { settleAll } from './tracks.js';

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

export class Output {
  // preferences: the page's current volume and output device. report: shows a problem.
  constructor({ preferences, report }) {
    this.preferences = preferences;
    this.report = report;
    // What is played for each voice id: its element, its stream and its gain.
    this.voices = new Map();
    this.deaf = false;
    // Per-person volume factors by voice id (1 is as loud as everyone else).
    this.personal = new Map();
    // Per-person volumes play voices, so they get an interactive context,
    // made on first use.
    this.context = null;
  }

  // A voice is expected: its element is there before its audio arrives.
  open(id) {
    const audio = document.createElement('audio');
    audio.autoplay = true;
    audio.hidden = true;
    document.body.append(audio);
    this.voices.set(id, { id, audio, remote: null, boost: null });
  }

  async hear(id, remote) {
    const voice = this.voices.get(id);
    if (!voice) return;
    // A voice closed or opened anew meanwhile is no one's problem.
    const current = () => this.voices.get(id) === voice;
    voice.remote = remote;
    try {
      await this.tune(voice);
    } catch {
      if (current()) this.report(TEXT.outputFailed);
    }
    try {
      await voice.audio.play();
    } catch {
      // A removed voice's element aborts its playback; that is no refusal.
      if (current()) this.report(TEXT.pressSoundTwice);
    }
  }

  // The voice is gone, and with it its own volume: voice ids are not reused.
  close(id) {
    const voice = this.voices.get(id);
    if (!voice) return;
    this.voices.delete(id);
    this.personal.delete(id);
    const { audio, boost } = voice;
    audio.srcObject = null;
    audio.remove();
    if (boost) {
      switchBoost(boost, false);
      boost.anchor.srcObject = null;
    }
  }

  // Closes every voice and the mixer, and forgets deafness and personal volumes.
  end() {
    for (const id of [...this.voices.keys()]) this.close(id);
    this.context?.close().catch(() => {});
    this.context = null;
    this.deaf = false;
    this.personal.clear(); // voice ids are given anew for every stay on air
  }

  // Fails with the first voice whose output could not be set, once all are done.
  retune(prefs) {
    return settleAll([...this.voices.values()].map((voice) => this.tune(voice, prefs)));
  }

  async tune(voice, prefs = this.preferences()) {
    const { audio } = voice;
    // Without Web Audio the element's own volume does what it can: up to 100 %.
    const personal = this.route(voice) ? 1 : Math.min(1, this.factor(voice));
    audio.volume = (prefs.volume / 100) * personal;
    audio.muted = this.deaf;
    if (typeof audio.setSinkId === 'function' && audio.sinkId !== prefs.output) {
      await audio.setSinkId(prefs.output);
    }
  }

  factor(voice) {
    return this.personal.get(voice.id) ?? 1;
  }

  // Sets one person's volume on top of the global one: 0 silences them, 2 doubles them.
  setPersonalVolume(id, factor) {
    if ((this.personal.get(id) ?? 1) === factor) return;
    if (factor === 1) this.personal.delete(id);
    else this.personal.set(id, factor);
    const voice = this.voices.get(id);
    if (voice?.remote) this.tune(voice).catch(() => this.report(TEXT.outputFailed));
  }

  // Plays the voice's stream straight, or through a gain when the user gave
  // this person a volume of their own (only a gain goes above 100 %). The
  // gain's output is a media stream the same element plays, so the chosen
  // output device (setSinkId) still applies. Tells whether the gain is used.
  route(voice) {
    if (!voice.remote) return false;
    const boosted = this.factor(voice) !== 1 && this.mixer() !== null;
    if (boosted) {
      voice.boost ??= this.boost(voice.remote);
      voice.boost.gain.gain.value = this.factor(voice);
    }
    if (voice.boost) switchBoost(voice.boost, boosted);
    const source = boosted ? voice.boost.output.stream : voice.remote;
    if (voice.audio.srcObject !== source) voice.audio.srcObject = source;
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

  // Made once per voice and kept while the voice lasts.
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

  deafen(value) {
    this.deaf = value;
    for (const { audio } of this.voices.values()) {
      audio.muted = value;
      if (!value && audio.srcObject) audio.play().catch(() => this.report(TEXT.playbackBlocked));
    }
  }
}
