// Going on and off air, and the audio of calls: the voice engine driven by
// what the user presses and by the room the model is in. A channel needs a
// microphone; a call goes on without one, listening only, so the friend is
// still rung. A room change lets the user start again while an older start
// still waits, so every wait ends with a check that the attempt is still the
// newest and the room the same. Each snapshot brings the engine's peers in
// line with the room's members, each played at the volume the user chose for
// that person, which the model holds and storage keeps. It knows nothing of
// the DOM; it sends through `send`, shows problems through `notice` and asks
// for the voice views to be drawn by `changed`.
import { TEXT } from './texts.js';
import { commands } from './commands.js';
import { storePersonalVolumes } from './storage.js';
import { textOf } from './values.js';

// How long after a drop of the chat link a stay on air is resumed by itself.
// The voice itself goes peer to peer and plays on meanwhile; a drop this long
// is the network gone, not a blip, and the microphone is let go.
const RESUME_WINDOW_MS = 60000;

export function callControl(model, voice, { send, notice, changed }) {
  let enterAttempt = 0;

  async function toggleVoice() {
    if (model.call) {
      await send(commands.hangup(model.room));
      return;
    }
    if (voice.stream) {
      await leaveVoice();
      return;
    }
    const newest = beginEntering();
    try {
      await voice.start(model.room);
    } catch (error) {
      if (!newest()) return; // the newer start owns the engine now
      voice.stop();
      throw error;
    } finally {
      if (newest()) endEntering();
    }
  }

  // Marks going on air as under way. The check it returns tells whether this is
  // still the newest attempt: a room change lets the user start again while an
  // older start still waits, and only the newest may end `entering` or stop the
  // engine.
  function beginEntering() {
    const attempt = ++enterAttempt;
    model.setEntering(true);
    changed();
    return () => attempt === enterAttempt;
  }

  function endEntering() {
    model.setEntering(false);
    changed();
  }

  async function leaveVoice() {
    const captured = voice.room;
    voice.stop();
    model.setEntering(false);
    if (model.online && captured) await send(commands.voice(captured, { enabled: false }));
  }

  async function startCallAudio(target) {
    const newest = beginEntering();
    const current = () => model.room === target && newest();
    try {
      await voice.start(target, { listenIfRefused: true });
    } catch (error) {
      if (current()) {
        voice.stop();
        await send(commands.hangup(target)).catch(notice);
        notice(error);
      }
    } finally {
      if (current()) endEntering();
    }
  }

  function micLost() {
    if (model.call) send(commands.hangup(model.room)).catch(notice);
    else leaveVoice().catch(notice);
    notice(TEXT.micLost);
  }

  async function toggleMute() {
    if (voice.refusal) return; // no microphone to turn on
    const muted = !voice.muted;
    voice.mute(muted);
    await send(commands.voice(model.room, { enabled: true, muted }));
  }

  function toggleDeafen() {
    voice.deafen(!voice.deaf);
  }

  // The link dropped, or another attempt failed: whoever is on air stays on
  // air, with the same microphone, mute and deafen, and the peers go on
  // playing; only a drop longer than the window lets the stay go.
  function linkDropped() {
    const held = model.heldStay;
    if (held && heldTooLong(held)) giveUpHeldStay(TEXT.stayLostLongDrop);
    else if (held) model.joiningHeldStay(false); // a join asked for went with the link
    else if (voice.stream) model.holdStay(voice.room, Date.now());
    else voice.stop(); // a start still under way is discarded
  }

  const heldTooLong = (held) => Date.now() - held.since > RESUME_WINDOW_MS;

  // What a snapshot means for a stay held through a drop. True while the
  // engine must run on through this snapshot's room change.
  function resumeHeldStay() {
    const held = model.heldStay;
    if (!held) return false;
    if (heldTooLong(held)) return giveUpHeldStay(TEXT.stayLostLongDrop);
    if (model.room === held.room) {
      resumeIn(held.room);
      return true;
    }
    if (model.room !== '') return giveUpHeldStay(''); // elsewhere now, by the person's own choice
    if (held.joining) return true; // the snapshot of the joined room is still to come
    // The server let the stay go and the person out of its channel (or was
    // restarted): back into the channel first, then on air there.
    if (!held.call && model.hasRoom(held.room)) {
      model.joiningHeldStay(true);
      send(commands.join(held.room)).catch(() => giveUpHeldStay(TEXT.stayLostChannelGone));
      return true;
    }
    // A call that ended meanwhile says so by itself ("Звонок завершён").
    return giveUpHeldStay(held.call ? '' : TEXT.stayLostChannelGone);
  }

  // Back in the held stay's room: the same voice id when the server kept the
  // stay (the peers never noticed the drop), else a new stay with new peers.
  function resumeIn(room) {
    model.releaseHeldStay();
    const own = model.ownMember()?.voice ?? '';
    if (own !== voice.own) voice.leaveMesh();
    send(commands.voice(room, { enabled: true, muted: voice.muted, voice: own })).catch((error) => {
      voice.stop();
      notice(error);
    });
  }

  // The server refused to take the person back into the held stay's channel.
  function joinRefused() {
    if (model.heldStay?.joining) giveUpHeldStay('');
  }

  function giveUpHeldStay(reason) {
    model.releaseHeldStay();
    voice.stop();
    if (reason) notice(reason);
    return false;
  }

  // The server refused a stay on air: a call is hung up as well.
  function voiceRefused() {
    voice.stop();
    if (model.call) send(commands.hangup(model.room)).catch(notice);
  }

  // Runs after the views of a snapshot: the browser refuses some server ICE
  // lists when a peer connection is made, and that must cost voice only. The
  // browser's own message for it is English, so the user gets ours. The
  // engine reports the peers it made and dropped by itself.
  function syncVoice() {
    const own = model.ownMember();
    try {
      voice.sync(own?.voice, model.members);
    } catch {
      notice(TEXT.voiceSetupFailed);
    }
    for (const member of model.members) applyPersonalVolume(member);
  }

  function applyPersonalVolume(member) {
    if (voice.stream && member.voice && member.id !== model.me) {
      voice.setPersonalVolume(member.voice, model.personalFactor(textOf(member.id)));
    }
  }

  function changePersonalSetting(account, setting) {
    model.setPersonalSetting(account, setting);
    storePersonalVolumes(model.personalVolumes);
    const member = model.members.find((m) => m.id === account);
    if (member) applyPersonalVolume(member);
  }

  return {
    toggleVoice, startCallAudio, micLost, toggleMute, toggleDeafen, linkDropped, resumeHeldStay, joinRefused,
    voiceRefused, syncVoice, changePersonalSetting,
  };
}
