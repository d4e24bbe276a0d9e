// What the page shows outside its window, mirrored to the host: whether the
// user is on air and muted (the tray icon), whether a call rings (the window
// asks for attention), whether closing the window keeps Zemlor running in
// the tray, and the push-to-talk key to hold on the whole desktop. The host hears only a change, one report at a time, and its
// answer goes to the model; when the host says its answer has changed, it
// reports again. It knows nothing of the DOM; the host's events come back
// through the wiring.
import { isRecord } from '../values.js';

// bridge: the host's App object; actions: { changed() } once an answer is in the model.
export function desktopView(model, bridge, actions) {
  let reported = ''; // the last report the host was given
  let queue = Promise.resolve();

  function current() {
    const { onAir, muted } = model.voice;
    return JSON.stringify({
      onAir,
      muted: onAir && muted,
      ringing: model.incoming.length > 0,
      closeToTray: model.prefs.closeToTray === true,
      talkKey: model.prefs.ptt === true ? model.prefs.pttKey : '',
    });
  }

  // Reports run one after another, each with the state of its own time, so
  // an older report can never overtake a newer one on the host's side.
  async function report() {
    const state = current();
    if (state === reported) return;
    reported = state;
    try {
      const offer = await bridge.Desktop(state);
      if (isRecord(offer)) model.setDesktop(offer);
    } catch {
      // A host without a desktop around the window: nothing shows outside it.
    }
    actions.changed();
  }

  // Resolves once the host has the state of now.
  function render() {
    if (typeof bridge?.Desktop !== 'function') return Promise.resolve();
    queue = queue.then(report);
    return queue;
  }

  // The host's answer would now differ from the last: reports again for it.
  function refresh() {
    reported = '';
    return render();
  }

  return { render, refresh };
}
