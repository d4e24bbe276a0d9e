// The peer mesh: one connection per other member on air, made and dropped
// as the room's members change, with the offers, answers and candidates
// passed through the server as "signal" commands. These are methods of
// `Voice`; they know nothing of the page or of how a voice is played.
import { TEXT } from '../texts.js';
import { firstAudioTrack } from './tracks.js';
import { switchBoost } from './output.js';
import { commands } from '../commands.js';

const MAX_ICE_RESTARTS = 2;

// Plain code-unit order, the same on both ends, so exactly one side of a pair offers.
function sortsBefore(a, b) {
  return a < b;
}

// Sends the microphone's track, or, listening only, asks to receive. Only the
// offering side asks: an answering side's transceiver comes from the remote
// offer, and one added here would never be matched to the offer's line.
// Returns the sender, null when there is nothing to send.
function attachAudio(pc, stream, offerer) {
  const track = firstAudioTrack(stream);
  if (track) return pc.addTrack(track, stream);
  if (offerer) pc.addTransceiver('audio', { direction: 'recvonly' });
  return null;
}

export const meshJob = {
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
  },

  // Drops every peer and the own voice id, keeping the capture: the server
  // gave this stay up, and the next one is a new voice id with new connections.
  leaveMesh() {
    for (const id of [...this.peers.keys()]) this.remove(id);
    this.own = '';
    this.changed();
  },

  add(id) {
    const pc = new RTCPeerConnection({ iceServers: this.servers });
    const audio = document.createElement('audio');
    audio.autoplay = true;
    audio.hidden = true;
    document.body.append(audio);
    const { own, room } = this;
    const offerer = sortsBefore(own, id);
    const sender = attachAudio(pc, this.stream, offerer);

    const peer = { id, pc, sender, audio, remote: null, boost: null, pending: [], queue: Promise.resolve(), attempts: 0, signal: null };
    this.peers.set(id, peer);

    const current = () => this.peers.get(id) === peer;
    // A removed or replaced peer never speaks again, even from a queued step.
    peer.signal = async (data) => {
      if (!current()) return;
      await this.send(commands.signal(room, own, id, data));
    };

    pc.onicecandidate = (event) => {
      if (!event.candidate) return;
      peer.signal({ candidate: event.candidate.toJSON() }).catch((error) => this.report(error));
    };
    pc.ontrack = (event) => this.play(peer, event, current);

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
  },

  enqueue(peer, operation) {
    peer.queue = peer.queue.then(operation).catch(() => {
      if (peer.pc.signalingState !== 'closed') this.report(TEXT.negotiationFailed);
    });
  },

  receive(event) {
    const peer = this.peers.get(event?.from);
    if (!peer || !this.own || event.to !== this.own) return;
    this.enqueue(peer, () => this.negotiate(peer, event.data));
  },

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
  },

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
  },
};
