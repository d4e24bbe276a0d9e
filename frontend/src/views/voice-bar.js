// The voice bar: whether the user is on air, the button that goes on and
// off air or ends a call, and the microphone and sound buttons. While a call
// has no microphone, its title says why for as long as that lasts. It knows
// nothing of the link and only reads the voice engine: its buttons ask
// `actions`.
import { TEXT } from '../texts.js';
import { $, setIcon, setText } from './dom.js';
import { problemText } from './notice.js';

// actions: { toggleVoice(), toggleMute(), toggleDeafen() }
export function voiceBarView(model, voice, actions) {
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
    const onAir = Boolean(voice.stream);
    // Listening only, the refusal outlasts any notice: it holds until off air.
    const listening = onAir && voice.refusal !== null;
    let title = TEXT.offAir;
    if (!model.online) title = TEXT.reconnecting;
    else if (listening) title = problemText(voice.refusal);
    else if (model.call?.waiting && model.members.length === 1) title = TEXT.calling;
    else if (onAir) title = voice.muted ? TEXT.micOff : TEXT.youOnAir;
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
    renderToolButton(mute, voice.muted, voice.live() ? 'mic' : 'micOff', TEXT.microphone);
    mute.classList.toggle('ptt-open', Boolean(model.prefs.ptt) && voice.live());
    renderToolButton(deafen, voice.deaf, voice.deaf ? 'silent' : 'speaker', TEXT.sound);
  }

  return { render };
}
