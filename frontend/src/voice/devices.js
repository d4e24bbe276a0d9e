// Changing devices while on air: a new microphone or noise setting replaces
// the track every peer sends, without renegotiating, and a new output device
// or volume applies to every voice. These are methods of `Voice`; they know
// nothing of the page's settings dialog.
import { TEXT } from '../texts.js';
import { stopTracks, firstAudioTrack, settleAll } from './tracks.js';

export const devicesJob = {
  async applyDevices(prefs) {
    const old = this.preferences();
    const epoch = this.epoch;
    // Listening only, no peer has a sender to take a new track without
    // renegotiating, so another microphone waits for the next time on air.
    const capturing = this.stream && !this.refusal;
    if (capturing && (prefs.input !== old.input || prefs.noise !== old.noise)) {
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
  },

  // A peer that only listens has no sender.
  senders() {
    return [...this.peers.values()].map((peer) => peer.sender).filter(Boolean);
  },
};
