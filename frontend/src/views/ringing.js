// Calls ringing now, heard and shown outside the page: the ring tone and the
// desktop notifications. It knows nothing of the link, and of the DOM only
// whether the window has the focus.
import { TEXT } from '../texts.js';
import { textOf } from '../values.js';

export function ringingView(model, ringer) {
  const callNotices = new Map(); // call id -> its desktop notification, null while asking
  let permissionAsked = null; // the pending request to show notifications

  // The tone plays while any call rings; each call that starts ringing while
  // the window is not focused also gets a desktop notification, closed when it
  // stops ringing.
  function render() {
    if (model.incoming.length > 0 && model.prefs.ringSound) ringer.start();
    else ringer.stop();

    const ringing = new Set(model.incoming.map((call) => textOf(call?.id)));
    for (const [id, shown] of callNotices) {
      if (ringing.has(id)) continue;
      callNotices.delete(id);
      shown?.close();
    }
    if (document.hasFocus()) return;
    for (const call of model.incoming) {
      const id = textOf(call?.id);
      if (callNotices.has(id)) continue;
      callNotices.set(id, null);
      notifyCall(id, textOf(call?.name)).catch(() => {});
    }
  }

  async function notifyCall(id, name) {
    if (typeof Notification !== 'function') return;
    // One question for any number of calls; they are notified in order.
    if (Notification.permission === 'default' && !permissionAsked) {
      permissionAsked = Notification.requestPermission().finally(() => {
        permissionAsked = null;
      });
    }
    if (permissionAsked) await permissionAsked;
    // The call may have stopped ringing while permission was asked for.
    if (Notification.permission !== 'granted' || callNotices.get(id) !== null) return;
    callNotices.set(id, new Notification(TEXT.incomingCall + name, { tag: 'call-' + id, silent: true }));
  }

  return { render };
}
