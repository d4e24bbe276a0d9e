// The composer: the text area with the current room's draft, which grows
// with its text up to a limit, and the send button. Enter sends, Shift+Enter
// starts a new line; the placeholder names the channel or the call's chat,
// or says the link is away. It also edits a message already sent: the
// message's text takes the draft's place under a bar that says so, Enter
// saves it, Escape gives the draft back; Up arrow in an empty composer edits
// the user's last message. It knows nothing of the link: a message leaves
// through `actions.send`, an edit through `actions.saveEdit`; the drafts and
// the message being edited live in the model.
import { safely } from '../guard.js';
import { TEXT } from '../texts.js';
import { textOf } from '../values.js';
import { $ } from './dom.js';
import { roomTitle } from './rooms.js';

// The text area grows up to about four lines.
const MAX_HEIGHT_PX = 86;

// actions: { send(room id, text) -> promise, saveEdit(room id, message id, text) -> promise }
export function composerView(model, actions) {
  let sending = false;

  function resizeComposer() {
    const draft = $('draft');
    draft.style.height = 'auto';
    draft.style.height = Math.min(MAX_HEIGHT_PX, draft.scrollHeight) + 'px';
    updateSendButton();
  }

  // The model holds each room's draft as it is typed, so a room change finds
  // it there; an edited message's text is not a draft.
  function keepDraft() {
    if (!model.editing) model.keepDraft(model.room, $('draft').value);
  }

  function showText(text) {
    $('draft').value = text;
    resizeComposer();
  }

  // Puts the current room's message in the composer, if it is the user's.
  function edit(id) {
    const message = model.startEditing(id);
    if (!message) return;
    $('edit-bar').hidden = false;
    showText(textOf(message.text));
    $('draft').focus();
  }

  // Back to the room's draft, as it was before the edit.
  function endEdit() {
    model.stopEditing();
    $('edit-bar').hidden = true;
    showText(model.draftOf(model.room));
  }

  function editLast() {
    const last = model.lastOwnMessage();
    if (last) edit(last.id);
  }

  // Keys that act only in some states, and whether each acts now.
  const KEYS = new Map([
    ['Enter', { when: (e) => !e.shiftKey, act: () => $('composer').requestSubmit() }],
    ['Escape', { when: () => model.editing !== null, act: endEdit }],
    ['ArrowUp', { when: () => !model.editing && $('draft').value === '', act: editLast }],
  ]);

  function composerKey(event) {
    const key = KEYS.get(event.key);
    if (!key || event.isComposing || !key.when(event)) return;
    event.preventDefault();
    key.act();
  }

  function submit() {
    return model.editing ? saveEdit() : submitDraft();
  }

  // The edit ends once it went out; a refusal comes back as the server's error.
  async function saveEdit() {
    const typed = $('draft').value;
    const { room, id } = model.editing;
    // Saving the same text would only mark the message edited.
    if (typed === model.messages.find((m) => m?.id === id)?.text) return endEdit();
    if (typed.trim() === '' || sending || !model.online) return;
    sending = true;
    try {
      await actions.saveEdit(room, id, typed);
      if (model.editing?.id === id) endEdit();
    } finally {
      sending = false;
    }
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
    $('edit-bar').hidden = true;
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
    $('edit-bar').hidden = true;
    $('draft').value = '';
  }

  $('draft').addEventListener('input', keepDraft);
  $('draft').addEventListener('input', resizeComposer);
  $('draft').addEventListener('keydown', composerKey);
  $('composer').addEventListener('submit', safely(submit));
  $('edit-cancel').addEventListener('click', () => {
    endEdit();
    $('draft').focus();
  });

  return { render, showRoom, clear, edit };
}
