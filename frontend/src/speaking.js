// Who is speaking: samples the voice levels about ten times a second while
// there is someone to hear, and reports the set of speakers only when it
// changes. A short hold keeps a speaker lit across the gaps between words.

const POLL_MS = 100;
const HOLD_MS = 300;
// A level above this fraction of full scale counts as speech; the hiss of a
// quiet room stays below it.
export const SPEAKING_LEVEL = 0.02;

export class SpeakingWatch {
  // levels(): Map of id -> level (0 to 1 of full scale) for everyone who may speak.
  // changed(speakers): the new Set of ids that are speaking.
  constructor(levels, changed) {
    this.levels = levels;
    this.changed = changed;
    this.timer = null;
    this.lastHeard = new Map(); // id -> when its level was last above SPEAKING_LEVEL
    this.speakers = new Set();
  }

  // Polls while `active`; otherwise no timer runs and nobody is speaking.
  run(active) {
    if (active && this.timer === null) {
      this.timer = setInterval(() => this.poll(), POLL_MS);
    } else if (!active && this.timer !== null) {
      clearInterval(this.timer);
      this.timer = null;
      this.lastHeard.clear();
      this.report(new Set());
    }
  }

  // Anyone left out of `levels()` (gone, or muted) stops speaking at once.
  poll() {
    const now = performance.now();
    const heard = new Map();
    for (const [id, level] of this.levels()) {
      const last = level > SPEAKING_LEVEL ? now : this.lastHeard.get(id);
      if (last !== undefined && now - last < HOLD_MS) heard.set(id, last);
    }
    this.lastHeard = heard;
    this.report(new Set(heard.keys()));
  }

  report(speakers) {
    const same = speakers.size === this.speakers.size && [...speakers].every((id) => this.speakers.has(id));
    if (same) return;
    this.speakers = speakers;
    this.changed(speakers);
  }
}
