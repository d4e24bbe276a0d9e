// The client application, as wiring only: it makes the model, the link, the
// voice engine and the views, gives each view the actions it may ask for,
// and after every server event tells the views what changed. Everything runs
// on the page's one event thread; stale results are dropped by comparing the
// link's session id, the model's sign-in attempt and the current room after
// every wait.
import { Voice } from './voice.js';
import { SpeakingWatch } from './speaking.js';
import { Ringer } from './ring.js';
import { waveform } from './art.js';
import { SCROLL_END, SCROLL_FOLLOW } from './history.js';
import { $, setIcon } from './views/dom.js';
import { MessagesView } from './views/messages.js';
import { roomsView } from './views/rooms.js';
import { socialView } from './views/social.js';
import { ringingView } from './views/ringing.js';
import { membersView } from './views/members.js';
import { voiceBarView } from './views/voice-bar.js';
import { networkView } from './views/network.js';
import { profileView } from './views/profile.js';
import { composerView } from './views/composer.js';
import { memberPopover } from './views/popover.js';
import { dialogsView } from './views/dialogs.js';
import { settingsView } from './views/settings.js';
import { desktopView } from './views/desktop.js';
import { notice } from './views/notice.js';
import { messageNotices } from './views/message-notices.js';
import { signInView } from './views/sign-in.js';
import { TEXT } from './texts.js';
import { Model } from './model.js';
import { Link } from './link.js';
import { callControl } from './calls.js';
import { roomControl } from './rooms.js';
import { commands } from './commands.js';
import { signInControl } from './signin.js';
import { seenKeeper } from './seen.js';
import { pushToTalk } from './push-to-talk.js';
import { safely, safelyAll, formsStayOnPage } from './guard.js';
import { loadPreferences, savePreferences, loadPersonalVolumes } from './storage.js';
import { isRecord, listOf, textOf } from './values.js';

// ---- The parts, made at start-up ----

let model;
let calls;
let rooms;
let link;
let voice;
let views;
let speaking;
let signing;
let seen;
let talking;

function send(command) {
  return link.send(command);
}

// ---- The link coming and going ----

// What the page does as the link connects, drops and fails.
function linkHandlers() {
  return {
    connecting: () => renderNetwork(TEXT.connecting),
    name: () => signing.chosenName(),
    received,
    offline: wentOffline,
    signInRequired: () => signing.signOut(TEXT.signInToContinue),  // named once the server is known
    accessWithdrawn: () => signing.signOut(TEXT.accessWithdrawn),
    problem: notice,
  };
}

// The model has gone offline; the view keeps its last content with its
// controls disabled, and a stay on air is held for the link's return.
function wentOffline(failure) {
  views.network.showReconnect(true, failure);
  calls.linkDropped();
  voice.servers = [];
  views.social.render();
  renderNetwork(TEXT.noLink);
  views.rooms.render();
}

// The model was cleared by a sign-out: every view shows it.
function signedOut() {
  views.composer.clear();
  views.dialogs.close();
  views.settings.close();
  voice.stop();
  voice.servers = [];
  views.rooms.render();
  views.social.render();
  renderHistory();
  renderNetwork(TEXT.noLink);
  views.network.showReconnect(false);
  views.settings.showAccount();
}

// The model names the server the connection file points at.
function serverKnown() {
  views.social.render();
  views.dialogs.showServer();
}

// ---- Events ----

// The link has given the event to the model; the page acts on what changed.
function received(event, change, fresh) {
  if (isRecord(event)) AFTER_EVENT.get(event.type)?.(event, change, fresh);
  historyChanged(change);
  if (change.unread) views.rooms.renderSoon();
  if (change.seen) seen.saveSoon();
}

function serverError(event) {
  if (event.command === 'history') olderFailed();
  if (event.command === 'join') calls.joinRefused();
  if (event.command === 'voice') calls.voiceRefused();
  notice(textOf(event.text));
}

// Only a new list or the user's own message goes to the end; whether the view
// was near it is judged at the next update, once for the whole burst.
function historyChanged(change) {
  if (change.history === null) return;
  views.history.show(change.history === 'all' || change.ownMessage ? SCROLL_END : SCROLL_FOLLOW);
}

function stateApplied(e, change, fresh) {
  const wanted = rooms.roomToReturnTo(fresh);
  const stayKept = calls.resumeHeldStay();

  const roomChanged = change.roomLeft !== null;
  if (roomChanged) {
    if (!stayKept) voice.stop(); // the room change itself takes the user off air; nothing is sent
    renderHistory();
    views.composer.showRoom();
  }
  // Kept for the next start, which shows it even before (or without) a connection.
  if (change.name) savePreferences(model.prefs);
  signing.accountKnown(e.name);
  views.settings.showAccount();
  views.profile.render();

  rooms.openCreated(change);
  seen.countUnreadSince(fresh);
  rooms.returnTo(wanted);

  views.rooms.render();
  renderNetwork(TEXT.online);
  views.network.showReconnect(false);
  views.social.render();
  calls.syncVoice();

  if (roomChanged && model.call && !stayKept) calls.startCallAudio(model.room);
  if (change.callEnded) notice(TEXT.callEnded);
}

// What the page does after the model took each server event.
const AFTER_EVENT = new Map([
  ['ice', (event) => { voice.servers = listOf(event.servers); }],
  ['state', stateApplied],
  ['message', (event) => views.messageNotices.received(textOf(event.room), event.message)],
  ['signal', (event) => voice.receive(event)],
  ['error', serverError],
]);

// ---- Asking the server ----

// Near the top of the history: the page of messages before the oldest one.
function readBack() {
  const before = model.askOlder();
  if (!before) return;
  views.history.show(SCROLL_FOLLOW);
  send(commands.olderHistory(model.room, before)).catch((error) => {
    olderFailed();
    notice(error);
  });
}

function olderFailed() {
  model.olderFailed();
  views.history.show(SCROLL_FOLLOW);
}

// Applies checked preferences: devices first, since they may fail, then the
// name, then the rest, which cannot fail.
async function saveSettings(next) {
  await voice.applyDevices(next);
  if (model.online && next.name !== model.prefs.name) await send(commands.name(next.name));
  if (model.prefs.nameChosen === true || next.name !== model.prefs.name) next.nameChosen = true;
  model.setPreferences(next);
  savePreferences(model.prefs);
  views.profile.render();
  voice.talk(!model.prefs.ptt);
  views.ringing.render();
  await views.desktop.render();
}

// ---- Views that move together ----

// The link's status, and every control that depends on it.
function renderNetwork(status) {
  views.network.render(status);
  views.composer.render();
  renderVoice();
}

// The voice engine reported a change: the model takes it, the views show it.
function voiceChanged(record) {
  model.applyVoice(record);
  renderVoice();
}

// The voice bar and the members, whose status lines follow the voice links.
function renderVoice() {
  views.voiceBar.render();
  views.desktop.render();
  renderMembers();
  speaking.run(model.voice.onAir && model.voice.links.size > 0);
}

function renderMembers() {
  views.members.render();
  views.popover.follow();
}

// Shows the whole history anew and scrolls to its end (on the next frame).
function renderHistory() {
  views.history.show(SCROLL_END);
}

// Every view, each given the model and the actions it may ask for.
function createViews() {
  const ringing = ringingView(model, new Ringer());
  const popover = memberPopover(model, { change: calls.changePersonalSetting });
  const dialogs = dialogsView(model, {
    create: rooms.create,
    call: (targets) => send(commands.call(targets)),
    invite: (room, targets) => send(commands.invite(room, targets)),
    addFriend: (email) => send(commands.addFriend(email)),
    deleteMessage: (room, id) => send(commands.deleteMessage(room, id)),
  });
  return {
    ringing,
    dialogs,
    signIn: signInView(model, { signIn: safely(() => signing.signIn()), logout: safely(() => signing.logout()) }),
    profile: profileView(model),
    network: networkView(model, { reconnect: () => link.retryNow() }),
    composer: composerView(model, {
      send: (room, text) => send(commands.message(room, text)),
      saveEdit: (room, id, text) => send(commands.editMessage(room, id, text)),
    }),
    rooms: roomsView(model, {
      join: safely(rooms.join),
      goHome: safely(rooms.goHome),
      newRoom: dialogs.openRoomDialog,
      invite: (channel) => dialogs.openPicker(channel ?? null),
    }),
    members: membersView(model, {
      openVolume: (...where) => popover.open(...where),
      levelOf: (id) => voice.levelOf(id),
    }),
    popover,
    settings: settingsView(model, { save: saveSettings }),
    desktop: desktopView(model, globalThis.App, { changed: () => views.settings.showDesktop() }),
    voiceBar: voiceBarView(model, {
      toggleVoice: safely(calls.toggleVoice),
      toggleMute: safely(calls.toggleMute),
      toggleDeafen: calls.toggleDeafen,
    }),
    social: socialView(model, {
      ...safelyAll({
        acceptFriend: (id) => send(commands.acceptFriend(id)),
        declineFriend: (id) => send(commands.declineFriend(id)),
        call: (targets) => send(commands.call(targets)),
        acceptCall: (room) => send(commands.acceptCall(room)),
        declineCall: (room) => send(commands.declineCall(room)),
      }),
      openFriendDialog: dialogs.openFriendDialog,
      openCallPicker: () => dialogs.openPicker(null),
    }, ringing),
    history: new MessagesView(model, {
      openLink: safely((url) => App.OpenLink(url)), readBack,
      edit: (id) => views.composer.edit(id),
      remove: dialogs.confirmDelete,
    }),
    messageNotices: messageNotices(model, { open: safely(rooms.join) }),
  };
}

// ---- The desktop around the window ----

// What the host reports from outside the window, by type.
const DESKTOP_EVENTS = new Map([
  // The tray's microphone item, shown only while on air.
  ['toggleMute', safely(() => (model.voice.onAir ? calls.toggleMute() : undefined))],
  // The push-to-talk key held on the whole desktop, pressed or released.
  ['talk', (event) => talking.talk(event.down === true)],
  // What the desktop offers changed since its last answer (the desktop
  // asked the user whether the key may be held).
  ['offerChanged', safely(() => views.desktop.refresh())],
]);

function desktopEvent(event) {
  if (isRecord(event)) DESKTOP_EVENTS.get(event.type)?.(event);
}

// ---- Start-up ----

function start() {
  model = new Model(loadPreferences());
  link = new Link(globalThis.App, model, linkHandlers());
  voice = new Voice(send, voiceChanged, notice, () => calls.micLost(), () => model.prefs);
  const slider = $('member-volume');
  model.usePersonalVolumes(loadPersonalVolumes(), { min: Number(slider.min), max: Number(slider.max) });
  calls = callControl(model, voice, { send, notice, changed: renderVoice });
  seen = seenKeeper(model, { send, notice });
  rooms = roomControl(model, { send, notice });

  for (const holder of document.querySelectorAll('[data-icon]')) setIcon(holder, holder.dataset.icon);
  waveform($('wave'), voice);
  formsStayOnPage();
  views = createViews();
  speaking = new SpeakingWatch(views.members.speechLevels, views.members.showSpeakers);
  signing = signInControl(model, link, globalThis.App, views.signIn, { send, notice, signedOut, serverKnown });
  talking = pushToTalk(model, voice);
  voice.talk(!model.prefs.ptt); // push to talk starts closed

  views.profile.render();
  views.rooms.render();
  renderHistory();
  renderNetwork(TEXT.connecting);

  const bridgePresent = typeof globalThis.hostEvents?.on === 'function' && globalThis.App != null;
  if (!bridgePresent) {
    renderNetwork(TEXT.noLink);
    notice(TEXT.openDesktop);
    return;
  }

  link.listen(hostEvents);
  signing.showServer();
  hostEvents.on('desktop', (session, event) => desktopEvent(event));
  hostEvents.on('connection-file', (session, event) => signing.fileHandedOver(event));
  signing.resume();
}

start();
