// Going on and off air, and the audio of calls: the voice engine driven by
// what the user presses and by the room the model is in. A channel needs a
// microphone; a call goes on without one, listening only, so the friend is
// still rung. A room change lets the user start again while an older start
// still waits, so every wait ends with a check that the attempt is still the
// newest and the room the same. It knows nothing of the DOM; it sends through
// `send`, shows problems through `notice` and asks for the voice views to be
// drawn by `changed`.
import { TEXT } from './texts.js';

export function callControl(model, voice, { send, notice, changed }) {
  let enterAttempt = 0;

  async function toggleVoice() {
    if (model.call) {
      await send({ type: 'hangup', room: model.room });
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
    if (model.online && captured) await send({ type: 'voice', room: captured, enabled: false });
  }

  async function startCallAudio(target) {
    const newest = beginEntering();
    const current = () => model.room === target && newest();
    try {
      await voice.start(target, { listenIfRefused: true });
    } catch (error) {
      if (current()) {
        voice.stop();
        await send({ type: 'hangup', room: target }).catch(notice);
        notice(error);
      }
    } finally {
      if (current()) endEntering();
    }
  }

  function micLost() {
    if (model.call) send({ type: 'hangup', room: model.room }).catch(notice);
    else leaveVoice().catch(notice);
    notice(TEXT.micLost);
  }

  async function toggleMute() {
    if (voice.refusal) return; // no microphone to turn on
    const muted = !voice.muted;
    voice.mute(muted);
    await send({ type: 'voice', room: model.room, enabled: true, muted });
  }

  function toggleDeafen() {
    voice.deafen(!voice.deaf);
  }

  return { toggleVoice, startCallAudio, micLost, toggleMute, toggleDeafen };
}
