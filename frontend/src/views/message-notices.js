// Desktop notifications of new messages: for a message in a channel not in
// view, or any message while the window is not focused; never the user's own,
// and only while the setting is on. A burst becomes one notification per
// channel, its latest message. It knows nothing of the link: a click asks
// `actions.open` for the channel.
import { TEXT } from '../texts.js';
import { textOf } from '../values.js';

// The characters of a message's text that a notification shows.
const PREVIEW_LENGTH = 100;
// Messages this close together in one channel are told in one notification.
const BURST_MS = 500;

function preview(text) {
  const characters = [...text];
  return characters.length > PREVIEW_LENGTH ? characters.slice(0, PREVIEW_LENGTH).join('') + '…' : text;
}

// actions: { open(room id) }
export function messageNotices(model, actions) {
  const waiting = new Map(); // room id -> its latest message not yet told
  let timer = null;

  function show(room, message) {
    const channel = model.rooms.find((r) => r?.id === room);
    const where = channel ? textOf(channel.name) : textOf(model.call?.name);
    const notice = new Notification(TEXT.messageNotice(textOf(message.name), where),
      { body: preview(textOf(message.text)), tag: 'message-' + room, silent: true });
    notice.onclick = () => {
      window.focus();
      actions.open(room);
    };
  }

  function flush() {
    timer = null;
    const told = [...waiting];
    waiting.clear();
    if (typeof Notification !== 'function' || Notification.permission !== 'granted') return;
    for (const [room, message] of told) show(room, message);
  }

  // A message the server sent for `room`, whether shown in the history or not.
  function received(room, message) {
    if (!model.prefs.messageNotices || message?.author === model.me) return;
    const known = room === model.room || model.hasRoom(room);
    if (!known || (room === model.room && document.hasFocus())) return;
    waiting.set(room, message);
    timer ??= setTimeout(flush, BURST_MS);
  }

  return { received };
}
