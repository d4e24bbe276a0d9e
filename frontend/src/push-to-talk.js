// Push to talk: the microphone is open only while the key is held, in the
// window or, as the host reports it, anywhere on the desktop. Local: the
// others see no change of `muted`. It knows nothing of the DOM beyond the
// window's keys and focus; whether a new key is being chosen (pressing it
// then does not talk) comes from the model, and the desktop's key from
// whoever hears the host.
export function pushToTalk(model, voice) {
  function talk(down) {
    if (!model.prefs.ptt || model.choosingTalkKey) return;
    voice.talk(down);
  }

  function keyChanged(event) {
    if (event.code !== model.prefs.pttKey || event.repeat) return;
    talk(event.type === 'keydown');
  }

  // A key released in another window never reaches this one, unless the host
  // holds it on the whole desktop and reports its release wherever it happens.
  function windowLeft() {
    if (model.prefs.ptt && model.desktop.talkKey !== 'desktop') voice.talk(false);
  }

  window.addEventListener('keydown', keyChanged);
  window.addEventListener('keyup', keyChanged);
  window.addEventListener('blur', windowLeft);

  return { talk };
}
