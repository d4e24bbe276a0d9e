// The peer mesh: one connection per other member on air, made and dropped
// as the room's members change, with the offers, answers and candidates
// passed through the server as "signal" commands. It knows nothing of the
// page, of the microphone's settings or of how a voice is played: the
// outgoing stream and room are asked for, and every voice it hears is handed
// to the listener by voice id (open, hear, close). Another transport could
// stand beside it behind the same calls: sync, receive, leave, replaceTrack,
// links and level.
import { TEXT } from '../texts.js';
import { firstAudioTrack, settleAll } from './tracks.js';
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

export class Mesh {
  // local: the room and the stream to send, asked for as each peer is made.
  // listener: { open, hear, close } by voice id. changed: a peer or its
  // connection state changed. send and report as for the engine.
  constructor({ send, report, changed, local, listener }) {
    this.send = send;
    this.report = report;
    this.changed = changed;
    this.local = local;
    this.listener = listener;
    this.peers = new Map();
    this.servers = [];
    this.own = '';
  }

  sync(own, members) {
    if (!own) return;
    this.own = own;
    const wanted = new Set();
    for (const member of members ?? []) {
      const id = member?.voice;
      if (typeof id === 'string' && id !== '' && id !== own) wanted.add(id);
    }
    for (const id of [...this.peers.keys()]) if (!wanted.has(id)) this.remove(id);
    for (const id of wanted) if (!this.peers.has(id)) this.add(id);
  }

  // Drops every peer and the own voice id.
  leave() {
    for (const id of [...this.peers.keys()]) this.remove(id);
    this.own = '';
  }

  add(id) {
    const pc = new RTCPeerConnection({ iceServers: this.servers });
    this.listener.open(id);
    const { own } = this;
    const { room, stream } = this.local();
    const offerer = sortsBefore(own, id);
    const sender = attachAudio(pc, stream, offerer);

    const peer = { id, pc, sender, pending: [], queue: Promise.resolve(), attempts: 0, signal: null };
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
    pc.ontrack = (event) => this.listener.hear(id, event.streams[0] ?? new MediaStream([event.track]));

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
    const { pc } = peer;
    pc.onconnectionstatechange = null;
    pc.ontrack = null;
    pc.onicecandidate = null;
    // A closed connection also silences failures of steps still queued.
    pc.close();
    this.listener.close(id);
  }

  // Sends another track to every peer without renegotiating; a peer that
  // only listens has no sender. Fails with the first refusal, once all are done.
  replaceTrack(track) {
    return settleAll(this.senders().map((sender) => sender.replaceTrack(track)));
  }

  senders() {
    return [...this.peers.values()].map((peer) => peer.sender).filter(Boolean);
  }

  // How each peer's connection stands, by voice id, as a map of its own.
  links() {
    return new Map([...this.peers].map(([id, peer]) => [id, peer.pc.connectionState]));
  }

  // The audio level of the peer's last received packets, 0 to 1 of full scale.
  level(id) {
    const receiver = this.peers.get(id)?.pc.getReceivers()[0];
    const [source] = receiver?.getSynchronizationSources?.() ?? [];
    return source?.audioLevel ?? 0;
  }
}
