// The voice bar: whether the user is on air, the button that goes on and
// off air or ends a call, and the microphone and sound buttons. While a call
// has no microphone, its title says why for as long as that lasts. It knows
// nothing of the link or of the voice engine: it reads what the engine last
// reported from the model, and its buttons ask `actions`.
import { TEXT } from '../texts.js';
import { $, setIcon, setText } from './dom.js';
import { problemText } from './notice.js';

// actions: { toggleVoice(), toggleMute(), toggleDeafen() }
export function voiceBarView(model, actions) {
  $('voice-toggle').addEventListener('click', actions.toggleVoice);
  $('mute').addEventListener('click', actions.toggleMute);
  $('deafen').addEventListener('click', actions.toggleDeafen);

  function renderToolButton(button, pressed, shownIcon, noun) {
    setIcon(button, shownIcon);
    const label = (pressed ? TEXT.turnOn : TEXT.turnOff)(noun);
    button.title = label;
    button.setAttribute('aria-label', label);
    button.setAttribute('aria-pressed', pressed ? 'true' : 'false');
  }

  function render() {
    const { onAir, refusal, muted, live, deaf } = model.voice;
    // Listening only, the refusal outlasts any notice: it holds until off air.
    const listening = onAir && refusal !== null;
    let title = TEXT.offAir;
    if (!model.online) title = TEXT.reconnecting;
    else if (listening) title = problemText(refusal);
    else if (model.call?.waiting && model.members.length === 1) title = TEXT.calling;
    else if (onAir) title = muted ? TEXT.micOff : TEXT.youOnAir;
    setText($('voice-title'), title);
    $('voice-title').classList.toggle('reason', !model.online || listening);

    let label = TEXT.goOnAir;
    if (model.call) label = TEXT.endCall;
    else if (model.entering && !onAir) label = TEXT.goingOnAir;
    else if (onAir) label = TEXT.leaveAir;
    setText($('voice-action'), label);

    const toggle = $('voice-toggle');
    setIcon(toggle.firstElementChild, onAir ? 'exit' : 'headphones');
    toggle.disabled = !model.online || !model.room || (model.entering && !model.call);

    const mute = $('mute');
    const deafen = $('deafen');
    // Without a microphone there is nothing to turn on.
    mute.hidden = !onAir || listening;
    deafen.hidden = !onAir;
    // With push to talk the icon shows whether the microphone is open right now.
    renderToolButton(mute, muted, live ? 'mic' : 'micOff', TEXT.microphone);
    mute.classList.toggle('ptt-open', Boolean(model.prefs.ptt) && live);
    renderToolButton(deafen, deaf, deaf ? 'silent' : 'speaker', TEXT.sound);
  }

  return { render };
}
