// The composer: the text area with the current room's draft, which grows
// with its text up to a limit, and the send button. Enter sends, Shift+Enter
// starts a new line; the placeholder names the channel or the call's chat,
// or says the link is away. It knows nothing of the link: a message leaves
// through `actions.send`; the drafts themselves live in the model.
import { safely } from '../guard.js';
import { TEXT } from '../texts.js';
import { $ } from './dom.js';
import { roomTitle } from './rooms.js';

// The text area grows up to about four lines.
const MAX_HEIGHT_PX = 86;

// actions: { send(room id, text) -> promise }
export function composerView(model, actions) {
  let sending = false;

  function resizeComposer() {
    const draft = $('draft');
    draft.style.height = 'auto';
    draft.style.height = Math.min(MAX_HEIGHT_PX, draft.scrollHeight) + 'px';
    updateSendButton();
  }

  // The model holds each room's draft as it is typed, so a room change finds it there.
  function keepDraft() {
    model.keepDraft(model.room, $('draft').value);
  }

  function composerKey(event) {
    if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
    event.preventDefault();
    $('composer').requestSubmit();
  }

  async function submitDraft() {
    const draft = $('draft');
    const typed = draft.value;
    const target = model.room;
    if (typed.trim() === '' || sending || !model.online || !target) return;
    sending = true;
    try {
      await actions.send(target, typed);
      if (model.room !== target) {
        // The text in flight stayed behind as that room's draft; it is sent now.
        model.sentFrom(target, typed);
      } else if (draft.value === typed) {
        draft.value = '';
        model.keepDraft(target, '');
        resizeComposer();
      }
    } finally {
      sending = false;
    }
  }

  function updateSendButton() {
    $('send').disabled = !model.online || !model.room || $('draft').value.trim() === '';
  }

  // Shows the draft of the room just entered, at its first height.
  function showRoom() {
    const draft = $('draft');
    draft.value = model.draftOf(model.room);
    draft.style.height = '';
  }

  // A call's title is its people's names, so the call's chat is named instead.
  const writeHere = () => (model.call ? TEXT.writeToCall : TEXT.writeTo(roomTitle(model)));

  // Enabled only with a room and the link up.
  function render() {
    const draft = $('draft');
    draft.disabled = !model.online || !model.room;
    const placeholder = model.online || !model.room ? writeHere() : TEXT.reconnecting;
    if (draft.placeholder !== placeholder) draft.placeholder = placeholder;
    updateSendButton();
  }

  function clear() {
    $('draft').value = '';
  }

  $('draft').addEventListener('input', keepDraft);
  $('draft').addEventListener('input', resizeComposer);
  $('draft').addEventListener('keydown', composerKey);
  $('composer').addEventListener('submit', safely(submitDraft));

  return { render, showRoom, clear };
}
