// The dialogs that ask the server for something: a new channel, the people
// to call or to invite, a friend to add, a message to delete. Each checks what it can before it
// asks, and closes only once the ask went out; a refusal thrown from here
// stays in the dialog. It knows nothing of the link: it asks `actions`.
import { safely } from '../guard.js';
import { LIMITS } from '../limits.js';
import { TEXT } from '../texts.js';
import { listOf, textOf } from '../values.js';
import { $, element, setText, closesByItsButton, problemLine } from './dom.js';
import { showsProblems } from './notice.js';

// actions: { create(name, account ids), call(account ids),
// invite(room id, account ids), addFriend(email),
// deleteMessage(room id, message id) }, each -> promise
export function dialogsView(model, actions) {
  const dialogs = ['room-dialog', 'people-dialog', 'friend-dialog', 'delete-dialog'].map($);

  function choices(id, people, emptyText) {
    const rows = people.map((person) => {
      const label = element('label', 'choice');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.value = textOf(person.id);
      const caption = element('span', '', textOf(person.name));
      caption.append(element('small', '', textOf(person.email)));
      label.append(box, caption);
      return label;
    });
    if (rows.length === 0) rows.push(element('p', 'muted-text', emptyText));
    $(id).replaceChildren(...rows);
  }

  function selectedGuests(id) {
    return [...$(id).querySelectorAll('input[type="checkbox"]:checked')].map((box) => box.value);
  }

  function openRoomDialog() {
    $('new-name').value = '';
    choices('create-guests', model.friends, TEXT.inviteLater);
    $('room-dialog').showModal();
    $('new-name').focus();
  }

  async function createRoom() {
    const name = $('new-name').value.trim();
    if (!name) throw new Error(TEXT.roomNameRequired);
    await actions.create(name, selectedGuests('create-guests'));
    $('room-dialog').close();
  }

  function openPicker(channel) {
    model.setPickerRoom(channel ? textOf(channel.id) : '');
    const access = listOf(channel?.access);
    const people = channel ? model.friends.filter((f) => !access.includes(f.id)) : model.friends.filter((f) => f.online);
    $('picker-title').textContent = channel ? TEXT.inviteToChannel : TEXT.whomToCall;
    $('picker-submit').textContent = channel ? TEXT.invite : TEXT.call;
    choices('pick-guests', people, channel ? TEXT.nobodyToInvite : TEXT.nobodyOnline);
    $('picker-submit').disabled = people.length === 0;
    $('people-dialog').showModal();
  }

  async function submitPicker() {
    const targets = selectedGuests('pick-guests');
    if (targets.length === 0) throw new Error(TEXT.pickSomeone);
    const room = model.pickerRoom;
    if (!room && targets.length > LIMITS.callTargets) throw new Error(TEXT.callLimit);
    await (room ? actions.invite(room, targets) : actions.call(targets));
    $('people-dialog').close();
  }

  function openFriendDialog() {
    $('friend-email').value = '';
    $('friend-dialog').showModal();
  }

  async function addFriend() {
    await actions.addFriend($('friend-email').value.trim());
    $('friend-dialog').close();
  }

  // Asks before a message of the current room is deleted for everyone.
  function confirmDelete(id) {
    model.askDelete(model.room, id);
    $('delete-dialog').showModal();
  }

  async function deleteMessage() {
    const { room, id } = model.deleting;
    await actions.deleteMessage(room, id);
    $('delete-dialog').close();
  }

  // How the friend's address is asked for depends on the server's provider.
  function showServer() {
    setText($('friend-email-label'), TEXT.friendMail(model.server));
    $('friend-email').placeholder = TEXT.friendMailExample(model.server);
  }

  function close() {
    for (const dialog of dialogs) if (dialog.open) dialog.close();
  }

  $('room-form').addEventListener('submit', safely(createRoom));
  $('people-form').addEventListener('submit', safely(submitPicker));
  $('friend-form').addEventListener('submit', safely(addFriend));
  $('delete-form').addEventListener('submit', safely(deleteMessage));
  for (const dialog of dialogs) {
    closesByItsButton(dialog);
    showsProblems(dialog, problemLine(dialog));
  }

  return { openRoomDialog, openPicker, openFriendDialog, confirmDelete, showServer, close };
}
