// The home screen's people: friend requests to answer, requests sent, the
// friends with their call buttons, the calls ringing now, and the buttons
// that add a friend and start a call. It knows nothing of the link: each
// button asks one of `actions`.
import { KeyedList } from '../lists.js';
import { TEXT } from '../texts.js';
import { textOf } from '../values.js';
import { $, element, avatar, setText, rowKey } from './dom.js';

// actions: { acceptFriend(account id), declineFriend(account id),
// call(account ids), acceptCall(room id), declineCall(room id),
// openFriendDialog(), openCallPicker() }; ringing: the view of the ringing
// calls, which follows the same list.
export function socialView(model, actions, ringing) {
  const lists = {
    requests: new KeyedList($('requests')),
    outgoing: new KeyedList($('outgoing')),
    friends: new KeyedList($('friends')),
    incoming: new KeyedList($('incoming')),
  };

  $('add-friend').addEventListener('click', actions.openFriendDialog);
  $('new-call').addEventListener('click', actions.openCallPicker);

  function action(label, run) {
    const button = element('button', 'secondary', label);
    button.type = 'button';
    button.disabled = !model.online;
    button.addEventListener('click', run);
    return button;
  }

  function contactRow(person) {
    const row = element('div', 'social-row');
    const detail = element('div', 'detail');
    detail.append(element('strong', '', textOf(person.name)), element('small', '', textOf(person.email)));
    row.append(avatar(person.name), detail);
    return row;
  }

  function requestRow(person) {
    const row = contactRow(person);
    row.append(
      action(TEXT.accept, () => actions.acceptFriend(person.id)),
      action(TEXT.decline, () => actions.declineFriend(person.id)),
    );
    return row;
  }

  function friendRow(person) {
    const row = contactRow(person);
    const call = action(TEXT.call, () => actions.call([person.id]));
    call.disabled = !model.online || !person.online;
    row.append(element('small', '', person.online ? TEXT.online : TEXT.offline), call);
    return row;
  }

  // The card of a call ringing now: who calls, answered with the accent
  // button, turned down with the plain one.
  function ringRow(call) {
    const ring = element('div', 'ring');
    const caller = element('div', 'ring-caller');
    caller.append(element('small', '', TEXT.incomingCallTitle), element('strong', '', textOf(call.name)));
    const accept = action(TEXT.accept, () => actions.acceptCall(call.id));
    accept.className = 'voice-join';
    ring.append(avatar(call.name), caller, accept, action(TEXT.decline, () => actions.declineCall(call.id)));
    return ring;
  }

  // Adding a friend needs the link; a call needs a friend online too.
  function renderControls() {
    $('add-friend').disabled = !model.online;
    $('new-call').disabled = !model.online || !model.friends.some((f) => f.online);
  }

  function render() {
    renderControls();
    // Every button of these rows is disabled while offline, so `online` is part of each key.
    const withLink = (record) => rowKey(record, model.online);
    setText($('request-count'), model.requests.length ? String(model.requests.length) : '');
    $('request-section').hidden = model.requests.length === 0;
    lists.requests.update(model.requests, withLink, requestRow);

    $('outgoing-section').hidden = model.outgoing.length === 0;
    lists.outgoing.update(model.outgoing, (email) => rowKey(email), (email) => element('p', 'muted-text', textOf(email)));

    setText($('add-friend'), TEXT.addFriendBy(model.server));
    const rows = lists.friends.update(model.friends, withLink, friendRow, () => element('p', 'muted-text'));
    // The empty list's line is kept from render to render; its text names the server's way of finding people.
    if (rows.length === 0) setText($('friends').firstElementChild, TEXT.noFriends(model.server));

    lists.incoming.update(model.incoming, withLink, ringRow);
    ringing.render();
  }

  renderControls();

  return { render };
}
