// The channel list and the current room's title: which room is open, the
// home screen otherwise, and the running call's entry with how long it has
// lasted, and the controls beside them that need the link. It knows nothing
// of the link: a click on a room asks `actions.join` for it.
import { KeyedList } from '../lists.js';
import { TEXT } from '../texts.js';
import { textOf } from '../values.js';
import { $, element, iconNode, setIcon, setText, rowKey } from './dom.js';

// Above 99 a count reads "99+", so the badge keeps its width.
const unreadText = (count) => (count > 99 ? '99+' : String(count));

// The call's time goes on while nothing else changes: one text a second,
// only while a call with someone in it runs.
const CALL_TICK_MS = 1000;

// What the open room is called: the call's name, the channel's, or the home screen's.
export function roomTitle(model) {
  if (model.call) return textOf(model.call.name);
  const record = model.currentRoom();
  return record ? textOf(record.name) : TEXT.friends;
}

// actions: { join(room id), goHome(), newRoom(), invite(channel record) }
export function roomsView(model, actions) {
  const list = new KeyedList($('rooms'));
  let callTicking = null;

  $('home-button').addEventListener('click', actions.goHome);
  $('new-room').addEventListener('click', actions.newRoom);
  $('invite').addEventListener('click', () => actions.invite(model.currentRoom()));

  function showCallTime() {
    setText($('call-time'), model.callSince ? TEXT.callDuration(Date.now() - model.callSince) : TEXT.calling);
  }

  function renderCallEntry() {
    $('call-entry').hidden = !model.call;
    if (model.call) setText($('call-name'), textOf(model.call.name));
    showCallTime();
    const counting = Boolean(model.call && model.callSince);
    if (counting && !callTicking) callTicking = setInterval(showCallTime, CALL_TICK_MS);
    if (!counting && callTicking) {
      clearInterval(callTicking);
      callTicking = null;
    }
  }

  // The people in the channel: a person beside the number, and the number
  // told in words, so it never reads as the unread count beside it.
  function peopleNumber(count) {
    const people = Number.isInteger(count) && count > 0 ? count : 0;
    const number = iconNode('person');
    number.className = 'number';
    number.append(String(people));
    number.title = TEXT.peopleInChannel(people);
    return number;
  }

  function roomButton(record) {
    const button = element('button', 'room');
    button.type = 'button';
    const current = record.id === model.room;
    button.classList.toggle('active', current);
    button.setAttribute('aria-current', current ? 'true' : 'false');
    button.disabled = !model.online;
    button.append(...iconNode('hash').childNodes, element('span', 'name', textOf(record.name)), peopleNumber(record.count));
    const unread = model.unreadOf(record.id);
    button.classList.toggle('unread', unread > 0);
    if (unread > 0) button.append(element('span', 'unread-count', unreadText(unread)));
    button.addEventListener('click', () => actions.join(record.id));
    return button;
  }

  function render() {
    list.update(model.rooms, (record) => rowKey(record, record?.id === model.room, model.online, model.unreadOf(record?.id)),
      roomButton,
      () => element('p', 'muted-text', TEXT.noRooms));

    const title = roomTitle(model);
    $('home').hidden = model.room !== '';
    $('room-content').hidden = model.room === '';
    $('home-button').classList.toggle('active', model.room === '');
    $('invite').hidden = model.currentRoom()?.owner !== true;
    for (const id of ['new-room', 'home-button', 'invite']) $(id).disabled = !model.online;
    setText($('voice-kind'), model.call ? TEXT.callKind : TEXT.channelKind);
    setText($('chat-title'), model.call ? TEXT.callChat : TEXT.channelChat);
    // A call is no channel: it shows the phone, not the channel's mark.
    setIcon(document.querySelector('.heading-mark'), model.call ? 'phone' : 'hash');
    setText($('room-name'), title);
    renderCallEntry();
    const windowTitle = TEXT.windowTitle(model.totalUnread());
    if (document.title !== windowTitle) document.title = windowTitle;
  }

  // A batch of events from the host, each counting a message in another
  // channel, becomes one render after the batch, not one per message. Not a
  // frame: the window's title must follow while the window is hidden.
  let pending = false;
  function renderSoon() {
    if (pending) return;
    pending = true;
    queueMicrotask(() => {
      pending = false;
      render();
    });
  }

  return { render, renderSoon };
}
