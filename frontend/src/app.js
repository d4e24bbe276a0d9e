// The client application, as wiring only: it makes the model, the link, the
// voice engine and the views, gives each view the actions it may ask for,
// and after every server event tells the views what changed. Everything runs
// on the page's one event thread; stale results are dropped by comparing the
// link's session id, the sign-in attempt counter and the current room after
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
import { commands } from './commands.js';
import {
  loadPreferences, savePreferences, lastRoom, storeLastRoom, loadSeen, storeSeen, PersonalVolumes,
} from './storage.js';
import { isRecord, listOf, textOf, errorText } from './values.js';

// ---- The parts, made at start-up, and what the wiring keeps ----

let model;
let loginAttempt = 0;
let requestedName = '';
let creatingChannel = false; // a channel asked for: opened once a snapshot lists it
let savingSeen = null; // the timer that writes the seen times once a burst is over
let calls;
let link;
let voice;
let views;
let speaking;
let personalVolumes;

// ---- Sending, guarding and showing problems ----

function send(command) {
  return link.send(command);
}

// Runs the handler on a later turn, so it never runs inside the event that
// triggered it, and routes every failure to notice.
function safely(handler) {
  return (...args) => {
    setTimeout(() => {
      Promise.resolve()
        .then(() => handler(...args))
        .catch(notice);
    }, 0);
  };
}

// The same actions, each run later and guarded by `safely`.
function safelyAll(actions) {
  return Object.fromEntries(Object.entries(actions).map(([name, run]) => [name, safely(run)]));
}

// ---- Signing in and out ----

// What the page does as the link connects, drops and fails.
function linkHandlers() {
  return {
    connecting: () => renderNetwork(TEXT.connecting),
    name: chosenName,
    received,
    offline: wentOffline,
    signInRequired: () => signedOut(TEXT.signInToContinue),  // named once the server is known
    accessWithdrawn: () => signedOut(TEXT.accessWithdrawn),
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

// The name for Connect: only one the user gave (on the sign-in screen, or in
// the settings). Otherwise none, so the server keeps the account's own name
// (the invitation's or the provider's) instead of a made-up guest name.
function chosenName() {
  if (requestedName) return requestedName;
  return model.prefs.nameChosen === true ? model.prefs.name : '';
}

async function signIn() {
  const typed = views.signIn.typedName();
  const attempt = ++loginAttempt;
  views.signIn.waiting();
  try {
    await App.Login();
    if (loginAttempt !== attempt) return;
    requestedName = typed;
    if (typed) model.useName(typed);
    views.signIn.signedIn();
    await link.connect();
  } catch (error) {
    if (loginAttempt === attempt) signedOut(errorText(error));
  }
}

async function logout() {
  loginAttempt += 1; // a sign-in still waiting for the browser can no longer take effect
  signedOut(TEXT.confirmAccount);
  await App.Logout();
}

function signedOut(message) {
  link.close(); // silences every event and late failure of the earlier sign-in
  model.signOut();
  requestedName = '';
  creatingChannel = false;
  views.composer.clear();
  for (const dialog of document.querySelectorAll('dialog[open]')) dialog.close();
  voice.stop();
  voice.servers = [];
  views.rooms.render();
  views.social.render();
  renderHistory();
  renderNetwork(TEXT.noLink);
  views.network.showReconnect(false);
  views.signIn.signedOut(message);
  showServer();
}

// Names the server on the sign-in screen, and whether its connection file
// signs in by invitation. A file that cannot be read: that is the status.
function showServer() {
  Promise.resolve()
    .then(() => App.Server())
    .then((server) => {
      model.setServer(textOf(server?.host), server?.invitation === true, textOf(server?.provider));
      views.signIn.showServer();
      views.social.render();
    })
    .catch((error) => views.signIn.status(errorText(error)));
}

// ---- Events ----

// The link has given the event to the model; the page acts on what changed.
function received(event, change, fresh) {
  if (isRecord(event)) AFTER_EVENT.get(event.type)?.(event, change, fresh);
  if (change.unread) views.rooms.renderSoon();
  if (change.seen) saveSeenSoon();
}

// A burst of messages writes storage once, a second after its first one
// (with what was seen by then).
const SEEN_SAVE_DELAY_MS = 1000;

function saveSeenSoon() {
  if (savingSeen) return;
  const account = model.subject;
  savingSeen = setTimeout(() => {
    savingSeen = null;
    if (account === model.subject) storeSeen(account, model.seen);
  }, SEEN_SAVE_DELAY_MS);
}

// After a restart, each channel with messages newer than those seen there
// gets its unread count from its latest history.
function countUnreadSince(fresh) {
  if (fresh) model.useSeen(loadSeen(model.subject));
  const { stale, firstSeen } = model.catchUpSeen();
  if (fresh) for (const room of stale) send(commands.history(room)).catch(notice);
  if (firstSeen) saveSeenSoon();
}

function serverError(event) {
  if (event.command === 'history') olderFailed();
  if (event.command === 'join') calls.joinRefused();
  if (event.command === 'voice') {
    voice.stop();
    if (model.call) send(commands.hangup(model.room)).catch(notice);
  }
  notice(textOf(event.text));
}

// Whether the view was near its end is judged when the history view next
// updates, once for the whole burst of messages that arrived before it.
function historyChanged(event, change) {
  if (change.history === null) return;
  const follows = change.history === 'older' || (change.history === 'added' && !change.ownMessage);
  const scroll = follows ? SCROLL_FOLLOW : SCROLL_END;
  views.history.show(scroll);
}

// A fresh connection goes back to the room the account was last in, unless
// a stay on air held through the drop takes the person back to its own.
function stateApplied(e, change, fresh) {
  const wanted = fresh && !model.heldStay ? lastRoom(model.subject) : '';
  const stayKept = calls.resumeHeldStay();

  const roomChanged = change.roomLeft !== null;
  if (roomChanged) {
    if (!stayKept) voice.stop(); // the room change itself takes the user off air; nothing is sent
    renderHistory();
    views.composer.showRoom();
  }
  if (requestedName) {
    const typed = requestedName;
    requestedName = '';
    if (typed !== e.name) send(commands.name(typed)).catch(notice);
  }

  views.signIn.showEmail(model.email);
  views.signIn.signedIn();
  views.profile.render();

  openCreatedChannel(change);
  countUnreadSince(fresh);
  if (wanted && wanted !== model.room && model.hasRoom(wanted)) {
    // The entry is left alone until the snapshot of the returned-to room writes it.
    send(commands.join(wanted)).catch(notice);
  } else if (!model.call && !model.heldStay) {
    storeLastRoom(model.subject, model.room);
  }

  views.rooms.render();
  renderNetwork(TEXT.online);
  views.network.showReconnect(false);
  views.social.render();
  syncVoice();

  if (roomChanged && model.call && !stayKept) calls.startCallAudio(model.room);
  if (change.callEnded) notice(TEXT.callEnded);
}

// What the page does after the model took each server event.
const AFTER_EVENT = new Map([
  ['ice', (event) => { voice.servers = listOf(event.servers); }],
  ['state', stateApplied],
  ['history', historyChanged],
  ['message', (event, change) => {
    historyChanged(event, change);
    views.messageNotices.received(textOf(event.room), event.message);
  }],
  ['signal', (event) => voice.receive(event)],
  ['error', serverError],
]);

// Runs after the views of a snapshot: the browser refuses some server ICE
// lists when a peer connection is made, and that must cost voice only. The
// browser's own message for it is English, so the user gets ours.
function syncVoice() {
  const own = model.ownMember();
  try {
    voice.sync(own?.voice, model.members);
  } catch {
    notice(TEXT.voiceSetupFailed);
  }
  for (const member of model.members) applyPersonalVolume(member);
  // Removed peers change the member status lines without telling the page.
  renderVoice();
}

// ---- Asking the server ----

async function createChannel(name, targets) {
  creatingChannel = true;
  try {
    await send(commands.create(name, targets));
  } catch (error) {
    creatingChannel = false;
    throw error;
  }
}

// The channel the user just created is opened, unless a call holds them.
function openCreatedChannel(change) {
  if (!creatingChannel) return;
  const created = model.rooms.find((r) => change.roomsAdded.includes(r.id) && r.owner === true);
  if (!created) return;
  creatingChannel = false;
  if (!model.call) send(commands.join(created.id)).catch(notice);
}

async function joinRoom(id) {
  if (id === model.room) return;
  await send(commands.join(id));
}

async function goHome() {
  if (model.room) await send(commands.leave(model.room));
}

// ---- Per-person volume ----

function applyPersonalVolume(member) {
  if (voice.stream && member.voice && member.id !== model.me) {
    voice.setPersonalVolume(member.voice, personalVolumes.factor(textOf(member.id)));
  }
}

function changePersonalSetting(account, setting) {
  personalVolumes.change(account, setting);
  const member = model.members.find((m) => m.id === account);
  if (member) applyPersonalVolume(member);
}

// ---- Views that move together ----

// The link's status, and every control that depends on it.
function renderNetwork(status) {
  views.network.render(status);
  views.composer.render();
  renderVoice();
}

// The voice bar and the members, whose status lines follow the voice links.
function renderVoice() {
  views.voiceBar.render();
  views.desktop.render();
  renderMembers();
  speaking.run(Boolean(voice.stream) && voice.peers.size > 0);
}

function renderMembers() {
  views.members.render();
  views.popover.follow();
}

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

// Shows the whole history anew and scrolls to its end (on the next frame).
function renderHistory() {
  views.history.show(SCROLL_END);
}

// Every view, each given the model and the actions it may ask for.
function createViews() {
  const ringing = ringingView(model, new Ringer());
  const popover = memberPopover(model, { settingOf: (account) => personalVolumes.settingOf(account), change: changePersonalSetting });
  return {
    ringing,
    signIn: signInView(model),
    profile: profileView(model),
    network: networkView(model, { reconnect: () => link.retryNow() }),
    composer: composerView(model, { send: (room, text) => send(commands.message(room, text)) }),
    rooms: roomsView(model, { join: safely(joinRoom) }),
    members: membersView(model, voice, { openVolume: (...where) => popover.open(...where) }),
    popover,
    dialogs: dialogsView(model, {
      create: createChannel,
      call: (targets) => send(commands.call(targets)),
      invite: (room, targets) => send(commands.invite(room, targets)),
      addFriend: (email) => send(commands.addFriend(email)),
    }),
    settings: settingsView(model, voice, { save: saveSettings }),
    desktop: desktopView(model, voice, globalThis.App, { changed: () => views.settings.showDesktop() }),
    voiceBar: voiceBarView(model, voice),
    social: socialView(model, safelyAll({
      acceptFriend: (id) => send(commands.acceptFriend(id)),
      declineFriend: (id) => send(commands.declineFriend(id)),
      call: (targets) => send(commands.call(targets)),
      acceptCall: (room) => send(commands.acceptCall(room)),
      declineCall: (room) => send(commands.declineCall(room)),
    }), ringing),
    history: new MessagesView(model, { openLink: safely((url) => App.OpenLink(url)), readBack }),
    messageNotices: messageNotices(model, { open: safely(joinRoom) }),
  };
}

// ---- Settings and push to talk ----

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

// The microphone is open only while the key is held, in the window or, as
// the host reports it, anywhere on the desktop. Local: the others see no
// change of `muted`.
function talk(down) {
  if (!model.prefs.ptt || views.settings.choosing()) return;
  voice.talk(down);
}

function pushToTalk(event) {
  if (event.code !== model.prefs.pttKey || event.repeat) return;
  talk(event.type === 'keydown');
}

// A key released in another window never reaches this one, unless the host
// holds it on the whole desktop and reports its release wherever it happens.
function releasePushToTalk() {
  if (model.prefs.ptt && model.desktop.talkKey !== 'desktop') voice.talk(false);
}

// ---- The desktop around the window ----

// What the host reports from outside the window, by type.
const DESKTOP_EVENTS = new Map([
  // The tray's microphone item, shown only while on air.
  ['toggleMute', safely(() => (voice.stream ? calls.toggleMute() : undefined))],
  // The push-to-talk key held on the whole desktop, pressed or released.
  ['talk', (event) => talk(event.down === true)],
  // What the desktop offers changed since its last answer (the desktop
  // asked the user whether the key may be held).
  ['offerChanged', safely(() => views.desktop.refresh())],
]);

function desktopEvent(event) {
  if (isRecord(event)) DESKTOP_EVENTS.get(event.type)?.(event);
}

// ---- Start-up ----

function attachHandlers() {
  // Forms never navigate; their handlers run later through safely.
  document.addEventListener('submit', (event) => event.preventDefault(), true);

  $('auth-form').addEventListener('submit', safely(signIn));
  $('cancel-login').addEventListener('click', safely(logout));
  $('logout').addEventListener('click', safely(logout));
  $('home-button').addEventListener('click', safely(goHome));

  const { dialogs } = views;
  $('new-room').addEventListener('click', dialogs.openRoomDialog);
  $('room-form').addEventListener('submit', safely(dialogs.createRoom));
  $('new-call').addEventListener('click', () => dialogs.openPicker(null));
  $('invite').addEventListener('click', () => dialogs.openPicker(model.currentRoom() ?? null));
  $('people-form').addEventListener('submit', safely(dialogs.submitPicker));
  $('add-friend').addEventListener('click', dialogs.openFriendDialog);
  $('friend-form').addEventListener('submit', safely(dialogs.addFriend));
  views.settings.listen(safely);

  window.addEventListener('keydown', pushToTalk);
  window.addEventListener('keyup', pushToTalk);
  window.addEventListener('blur', releasePushToTalk);

  views.popover.listen();

  for (const dialog of document.querySelectorAll('dialog')) {
    dialog.querySelector('.close')?.addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => dialog.querySelector('.dialog-error')?.remove());
  }

  views.composer.listen();
  $('composer').addEventListener('submit', safely(views.composer.submit));

  $('voice-toggle').addEventListener('click', safely(calls.toggleVoice));
  $('mute').addEventListener('click', safely(calls.toggleMute));
  $('deafen').addEventListener('click', calls.toggleDeafen);
}

function start() {
  model = new Model(loadPreferences());
  link = new Link(globalThis.App, model, linkHandlers());
  voice = new Voice(send, renderVoice, notice, () => calls.micLost(), () => model.prefs);
  calls = callControl(model, voice, { send, notice, changed: renderVoice });
  voice.open = !model.prefs.ptt;
  const slider = $('member-volume');
  personalVolumes = new PersonalVolumes({ min: Number(slider.min), max: Number(slider.max) });

  for (const holder of document.querySelectorAll('[data-icon]')) setIcon(holder, holder.dataset.icon);
  waveform($('wave'), voice);
  views = createViews();
  speaking = new SpeakingWatch(views.members.speechLevels, views.members.showSpeakers);

  attachHandlers();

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
  showServer();
  hostEvents.on('desktop', (session, event) => desktopEvent(event));
  Promise.resolve()
    .then(() => App.HasSession())
    .then((stored) => {
      if (!stored) return;
      views.signIn.signedIn();
      return link.connect();
    })
    .catch(notice);
}

start();
