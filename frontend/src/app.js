// The client application: it wires the model and the link to the views, the
// dialogs and the control of voice and calls. Everything runs on the page's one
// event thread; stale results are dropped by comparing the link's session id,
// the sign-in attempt counter and the current room after every wait.
import { Voice, LEVEL_GAIN } from './voice.js';
import { SpeakingWatch } from './speaking.js';
import { Ringer } from './ring.js';
import { waveform } from './art.js';
import { HistoryView, SCROLL_END, SCROLL_FOLLOW } from './history.js';
import { KeyedList } from './lists.js';
import { $, element, iconNode, setIcon, setText, avatar, rowKey } from './views/dom.js';
import { TEXT, MIC_TEXTS } from './texts.js';
import { LIMITS } from './limits.js';
import { Model } from './model.js';
import { Link } from './link.js';
import { isRecord, listOf, textOf, errorText } from './values.js';

const PREFS_KEY = 'zemlor.preferences';
const LEGACY_PREFS_KEY = 'tolva.preferences';
const LAST_ROOM_PREFIX = 'zemlor.lastRoom.';
const MEMBER_VOLUME_KEY = 'zemlor.memberVolume';

const NOTICE_MS = 6000;
const FOLLOW_DISTANCE_PX = 60;
const COMPOSER_MAX_PX = 86;
const DEFAULT_VOLUME = 85;
// The key left of 1, by position, so it is the same key on Russian layouts.
const DEFAULT_PTT_KEY = 'Backquote';
const DEFAULT_MEMBER_VOLUME = 100;
// Keeps the member popover this far inside the window.
const POPOVER_MARGIN_PX = 8;

const collator = new Intl.Collator('ru');

// ---- Client model and what the page keeps beside it ----

let model;
let pickerRoom = '';
let loginAttempt = 0;
let requestedName = '';
let enterAttempt = 0;
let link;
let noticeTimer = null;
let sending = false;
let voice;
let views;
let speaking;
let ringer;
let speakers = new Set(); // voice ids speaking now
let memberRows = []; // [member record, row] as shown
let memberVolumes = new Map(); // account id -> { volume, muted }
let popoverAccount = null;
let choosingKey = false;
let chosenPttKey = DEFAULT_PTT_KEY;
const callNotices = new Map(); // call id -> its desktop notification, null while asking
let permissionAsked = null; // the pending request to show notifications

// ---- Storage: never fails outward ----

function read(key) {
  try {
    const text = localStorage.getItem(key);
    return text === null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

function store(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // A profile without storage can still chat.
  }
}

function guestName() {
  const [value] = crypto.getRandomValues(new Uint16Array(1));
  return TEXT.guestName(value.toString(16).toUpperCase().padStart(4, '0'));
}

// Code points 0 to 31 and 127.
const CONTROL_CHARACTER = /[\u0000-\u001f\u007f]/;

const validName = (name) => name.trim() !== '' && !CONTROL_CHARACTER.test(name);

// What a stored preference must hold to be used; anything else counts as
// missing, so its default applies. Fields without a check are carried along.
const PREFERENCE_CHECKS = new Map([
  ['name', (value) => typeof value === 'string' && validName(value)],
  ['input', (value) => typeof value === 'string'],
  ['output', (value) => typeof value === 'string'],
  ['volume', (value) => Number.isFinite(value) && value >= 0 && value <= 100],
  ['noise', (value) => typeof value === 'boolean'],
  ['ptt', (value) => typeof value === 'boolean'],
  ['pttKey', (value) => typeof value === 'string' && value !== ''],
  ['ringSound', (value) => typeof value === 'boolean'],
]);

function loadPreferences() {
  const defaults = {
    name: guestName(), input: '', output: '', volume: DEFAULT_VOLUME, noise: true,
    ptt: false, pttKey: DEFAULT_PTT_KEY, ringSound: true,
  };
  let stored = read(PREFS_KEY);
  if (!isRecord(stored)) stored = read(LEGACY_PREFS_KEY);
  const usable = Object.entries(isRecord(stored) ? stored : {})
    .filter(([key, value]) => PREFERENCE_CHECKS.get(key)?.(value) ?? true);
  const loaded = { ...defaults, ...Object.fromEntries(usable) };
  store(PREFS_KEY, loaded);
  return loaded;
}

const lastRoomKey = (account) => LAST_ROOM_PREFIX + account;

// Per-person volumes, by account id. A damaged entry counts as empty; a
// damaged value for one person gives that person the defaults.
function loadMemberVolumes() {
  const stored = read(MEMBER_VOLUME_KEY);
  return new Map(isRecord(stored) ? Object.entries(stored) : []);
}

function personalSetting(account) {
  const entry = memberVolumes.get(account);
  const slider = $('member-volume');
  const { volume, muted } = isRecord(entry) ? entry : {};
  const usable = Number.isInteger(volume) && volume >= Number(slider.min) && volume <= Number(slider.max);
  return { volume: usable ? volume : DEFAULT_MEMBER_VOLUME, muted: muted === true };
}

function storePersonalSetting(account, setting) {
  if (setting.volume === DEFAULT_MEMBER_VOLUME && !setting.muted) memberVolumes.delete(account);
  else memberVolumes.set(account, setting);
  store(MEMBER_VOLUME_KEY, Object.fromEntries(memberVolumes));
}

// 1 is as loud as everyone else; the global volume applies on top.
function personalFactor(account) {
  const { volume, muted } = personalSetting(account);
  return muted ? 0 : volume / DEFAULT_MEMBER_VOLUME;
}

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

function notice(error) {
  const message = MIC_TEXTS.get(error?.name) ?? errorText(error);
  const dialog = document.querySelector('dialog[open]');
  if (dialog) {
    let line = dialog.querySelector('.dialog-error');
    if (!line) {
      line = document.createElement('div');
      line.className = 'dialog-error';
      line.setAttribute('role', 'alert');
      dialog.querySelector('form').append(line);
    }
    line.textContent = message;
    return;
  }
  const bar = $('notice');
  bar.textContent = message;
  bar.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    bar.hidden = true;
    noticeTimer = null;
  }, NOTICE_MS);
}

// ---- Signing in and out ----

// What the page does as the link connects, drops and fails.
function linkHandlers() {
  return {
    connecting: () => renderNetwork(TEXT.connecting),
    received,
    offline: wentOffline,
    signInRequired: () => signedOut(TEXT.signInToContinue),
    problem: notice,
  };
}

// The model has gone offline; the engine stops and the view keeps its last
// content with its controls disabled.
function wentOffline() {
  voice.stop();
  voice.servers = [];
  renderSocial();
  renderNetwork(TEXT.noLink);
  renderRooms();
}

async function signIn() {
  const typed = $('login-name').value.trim();
  const attempt = ++loginAttempt;
  $('login').disabled = true;
  $('cancel-login').hidden = false;
  $('login-status').textContent = TEXT.confirmInBrowser;
  try {
    await App.Login();
    if (loginAttempt !== attempt) return;
    requestedName = typed;
    if (typed) model.prefs.name = typed;
    document.body.classList.remove('signed-out');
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
  $('login-name').value = '';
  $('draft').value = '';
  $('account-email').textContent = '';
  for (const dialog of document.querySelectorAll('dialog[open]')) dialog.close();
  voice.stop();
  voice.servers = [];
  renderRooms();
  renderSocial();
  renderHistory();
  renderNetwork(TEXT.noLink);
  document.body.classList.add('signed-out');
  $('login').disabled = false;
  $('cancel-login').hidden = true;
  $('login-status').textContent = message;
}

// ---- Events ----

// The link has given the event to the model; the page acts on what changed.
function received(event, change, fresh) {
  if (isRecord(event)) AFTER_EVENT.get(event.type)?.(event, change, fresh);
}

function serverError(event) {
  if (event.command === 'voice') {
    voice.stop();
    if (model.call) send({ type: 'hangup', room: model.room }).catch(notice);
  }
  notice(textOf(event.text));
}

// Whether the view was near its end is judged when the history view next
// updates, once for the whole burst of messages that arrived before it.
function historyChanged(event, change) {
  if (change.history === null) return;
  const scroll = change.history === 'added' && !change.ownMessage ? SCROLL_FOLLOW : SCROLL_END;
  views.history.show(model.messages, scroll);
}

// A fresh connection goes back to the room the account was last in.
function stateApplied(e, change, fresh) {
  const wanted = fresh ? read(lastRoomKey(model.subject)) : undefined;

  const roomChanged = change.roomLeft !== null;
  if (roomChanged) {
    voice.stop(); // the room change itself takes the user off air; nothing is sent
    renderHistory();
    const draft = $('draft');
    draft.value = model.draftOf(model.room);
    draft.style.height = '';
  }
  if (requestedName) {
    const typed = requestedName;
    requestedName = '';
    if (typed !== e.name) send({ type: 'name', name: typed }).catch(notice);
  }

  $('account-email').textContent = model.email;
  document.body.classList.remove('signed-out');
  renderProfile();

  if (typeof wanted === 'string' && wanted && wanted !== model.room && model.rooms.some((r) => r.id === wanted)) {
    // The entry is left alone until the snapshot of the returned-to room writes it.
    send({ type: 'join', room: wanted }).catch(notice);
  } else if (!model.call) {
    store(lastRoomKey(model.subject), model.room);
  }

  renderRooms();
  renderNetwork(TEXT.online);
  renderSocial();
  syncVoice();

  if (roomChanged && model.call) startCallAudio(model.room);
  if (change.callEnded) notice(TEXT.callEnded);
}

// What the page does after the model took each server event.
const AFTER_EVENT = new Map([
  ['ice', (event) => { voice.servers = listOf(event.servers); }],
  ['state', stateApplied],
  ['history', historyChanged],
  ['message', historyChanged],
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

// ---- Views ----

function renderNetwork(status) {
  const network = $('network');
  if (network.textContent !== status || !network.firstElementChild) network.replaceChildren(document.createElement('i'), status);
  network.classList.toggle('online', model.online);
  const badge = $('conn-badge');
  badge.classList.toggle('online', model.online);
  setText(badge.querySelector('span'), status);

  const disconnected = !model.online;
  $('new-room').disabled = disconnected;
  $('add-friend').disabled = disconnected;
  $('new-call').disabled = disconnected || !model.friends.some((f) => f.online);
  $('draft').disabled = disconnected || !model.room;
  updateSendButton();
  $('home-button').disabled = disconnected;
  $('invite').disabled = disconnected;
  renderVoice();
}

function updateSendButton() {
  $('send').disabled = !model.online || !model.room || $('draft').value.trim() === '';
}

function renderProfile() {
  const name = textOf(model.prefs.name);
  if (views.profileName === name) return;
  views.profileName = name;
  const node = avatar(model.prefs.name);
  node.id = 'self-avatar';
  $('self-avatar').replaceWith(node);
  $('self-name').textContent = name;
}

function roomTitle() {
  if (model.call) return textOf(model.call.name);
  const record = model.currentRoom();
  return record ? textOf(record.name) : TEXT.friends;
}

function roomButton(record) {
  const button = element('button', 'room');
  button.type = 'button';
  const current = record.id === model.room;
  button.classList.toggle('active', current);
  button.setAttribute('aria-current', current ? 'true' : 'false');
  button.disabled = !model.online;
  button.append(...iconNode('hash').childNodes, element('span', 'name', textOf(record.name)), element('span', 'number', textOf(record.count)));
  button.addEventListener('click', safely(() => joinRoom(record.id)));
  return button;
}

function renderRooms() {
  views.rooms.update(model.rooms, (record) => rowKey(record, record?.id === model.room, model.online), roomButton,
    () => element('p', 'muted-text', TEXT.noRooms));

  const title = roomTitle();
  $('home').hidden = model.room !== '';
  $('room-content').hidden = model.room === '';
  $('home-button').classList.toggle('active', model.room === '');
  $('invite').hidden = model.currentRoom()?.owner !== true;
  setText($('voice-kind'), model.call ? TEXT.callKind : TEXT.channelKind);
  setText($('room-name'), title);
  $('draft').placeholder = TEXT.writeTo(title);
}

async function joinRoom(id) {
  if (id === model.room) return;
  await send({ type: 'join', room: id });
}

async function goHome() {
  if (model.room) await send({ type: 'leave', room: model.room });
}

function memberStatus(member) {
  if (!member.voice) return TEXT.inRoom;
  const peer = voice.peers.get(member.voice);
  const state = peer?.pc?.connectionState;
  if (state === 'failed') return TEXT.linkFailed;
  if (state === 'disconnected') return TEXT.linkBroken;
  if (peer && state !== 'connected') return TEXT.linking;
  return member.muted ? TEXT.micOffShort : TEXT.onAir;
}

function memberRow({ member, own, status }) {
  const onAir = Boolean(member.voice);
  const row = element('div', onAir ? 'member on' : 'member');
  const detail = element('div', 'detail');
  const name = element('strong', '', textOf(member.name));
  if (own) name.append(element('span', 'me', TEXT.you));
  detail.append(name, element('small', '', status));
  row.append(avatar(member.name), detail);
  if (!own) addVolumeMenu(row, member);
  if (onAir) row.append(...iconNode(member.muted ? 'micOff' : 'mic').childNodes);
  return row;
}

// Someone else's row opens the per-person volume by right click or by the
// small button that shows on hover.
function addVolumeMenu(row, member) {
  const menu = element('button', 'icon-btn member-menu');
  menu.type = 'button';
  menu.title = TEXT.memberVolume;
  menu.setAttribute('aria-label', TEXT.memberVolume);
  setIcon(menu, 'speaker');
  menu.addEventListener('click', (event) => {
    event.stopPropagation();
    const { left, bottom } = menu.getBoundingClientRect();
    openMemberPopover(member, left, bottom);
  });
  row.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    openMemberPopover(member, event.clientX, event.clientY);
  });
  row.append(menu);
}

function renderMembers() {
  setText($('people-count'), String(model.members.length));
  const isOwn = (m) => m.id === model.me;
  // Array sort is stable, so equal names keep the server's order.
  const ordered = [...model.members].sort((a, b) => (isOwn(b) - isOwn(a)) || collator.compare(textOf(a.name), textOf(b.name)));
  const rows = ordered.map((member) => ({ member, own: isOwn(member), status: memberStatus(member) }));
  const nodes = views.members.update(rows, (row) => rowKey(row.member, row.own, row.status), memberRow);
  memberRows = rows.map((row, i) => [row.member, nodes[i]]);
  markSpeakers();
  if (popoverAccount !== null && !model.members.some((m) => m.id === popoverAccount)) closeMemberPopover();
}

// ---- Who is speaking ----

// The levels the speaking watch samples: members on air and not muted.
function speechLevels() {
  const levels = new Map();
  for (const member of model.members) {
    if (!member.voice || member.muted) continue;
    if (member.voice === voice.own) {
      if (voice.live()) levels.set(member.voice, voice.level() / LEVEL_GAIN);
    } else if (voice.peers.has(member.voice)) {
      levels.set(member.voice, voice.peerLevel(member.voice));
    }
  }
  return levels;
}

function showSpeakers(now) {
  speakers = now;
  markSpeakers();
}

// Only the class of rows whose state changed is touched; a muted member
// never shows as speaking, even within the hold.
function markSpeakers() {
  for (const [member, row] of memberRows) {
    const silenced = member.muted || (member.voice === voice.own && !voice.live());
    row.classList.toggle('speaking', speakers.has(member.voice) && !silenced);
  }
}

// ---- Per-person volume ----

function openMemberPopover(member, x, y) {
  popoverAccount = textOf(member.id);
  const { volume, muted } = personalSetting(popoverAccount);
  setText($('member-popover-name'), textOf(member.name));
  $('member-volume').value = String(volume);
  $('member-mute').checked = muted;
  showMemberVolume();
  const popover = $('member-popover');
  popover.hidden = false;
  const { width, height } = popover.getBoundingClientRect();
  popover.style.left = Math.max(0, Math.min(x, innerWidth - width - POPOVER_MARGIN_PX)) + 'px';
  popover.style.top = Math.max(0, Math.min(y, innerHeight - height - POPOVER_MARGIN_PX)) + 'px';
  $('member-volume').focus();
}

function closeMemberPopover() {
  popoverAccount = null;
  $('member-popover').hidden = true;
}

function showMemberVolume() {
  setText($('member-volume-label'), $('member-volume').value + '%');
}

function changeMemberVolume() {
  if (popoverAccount === null) return;
  storePersonalSetting(popoverAccount, { volume: Number($('member-volume').value), muted: $('member-mute').checked });
  showMemberVolume();
  const member = model.members.find((m) => m.id === popoverAccount);
  if (member) applyPersonalVolume(member);
}

function applyPersonalVolume(member) {
  if (voice.stream && member.voice && member.id !== model.me) {
    voice.setPersonalVolume(member.voice, personalFactor(textOf(member.id)));
  }
}

// Clicks outside and Escape close the popover.
function dismissMemberPopover(event) {
  if (popoverAccount === null) return;
  if (event.type === 'keydown' ? event.key === 'Escape' : !$('member-popover').contains(event.target)) closeMemberPopover();
}

function action(label, command) {
  const button = element('button', 'secondary', label);
  button.type = 'button';
  button.disabled = !model.online;
  button.addEventListener('click', safely(() => send(command)));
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
    action(TEXT.accept, { type: 'acceptFriend', to: person.id }),
    action(TEXT.decline, { type: 'declineFriend', to: person.id }),
  );
  return row;
}

function friendRow(person) {
  const row = contactRow(person);
  const call = action(TEXT.call, { type: 'call', targets: [person.id] });
  call.disabled = !model.online || !person.online;
  row.append(element('small', '', person.online ? TEXT.online : TEXT.offline), call);
  return row;
}

function ringRow(call) {
  const ring = element('div', 'ring');
  const caller = element('span');
  caller.append(element('strong', '', TEXT.incomingCall), textOf(call.name));
  ring.append(
    caller,
    action(TEXT.accept, { type: 'acceptCall', room: call.id }),
    action(TEXT.decline, { type: 'declineCall', room: call.id }),
  );
  return ring;
}

function renderSocial() {
  // Every button of these rows is disabled while offline, so `online` is part of each key.
  const withLink = (record) => rowKey(record, model.online);
  setText($('request-count'), model.requests.length ? String(model.requests.length) : '');
  $('request-section').hidden = model.requests.length === 0;
  views.requests.update(model.requests, withLink, requestRow);

  $('outgoing-section').hidden = model.outgoing.length === 0;
  views.outgoing.update(model.outgoing, (email) => rowKey(email), (email) => element('p', 'muted-text', textOf(email)));

  views.friends.update(model.friends, withLink, friendRow,
    () => element('p', 'muted-text', TEXT.noFriends));

  views.incoming.update(model.incoming, withLink, ringRow);
  renderRinging();
}

// ---- A ringing call ----

// The tone plays while any call rings; each call that starts ringing while
// the window is not focused also gets a desktop notification, closed when it
// stops ringing.
function renderRinging() {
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

function renderToolButton(button, pressed, shownIcon, noun) {
  setIcon(button, shownIcon);
  const label = (pressed ? TEXT.turnOn : TEXT.turnOff)(noun);
  button.title = label;
  button.setAttribute('aria-label', label);
  button.setAttribute('aria-pressed', pressed ? 'true' : 'false');
}

function renderVoice() {
  const onAir = Boolean(voice.stream);
  let title = TEXT.offAir;
  if (model.call?.waiting && model.members.length === 1) title = TEXT.calling;
  else if (onAir) title = voice.muted ? TEXT.micOff : TEXT.youOnAir;
  setText($('voice-title'), title);

  let label = TEXT.goOnAir;
  if (model.call) label = TEXT.endCall;
  else if (model.entering && !onAir) label = TEXT.goingOnAir;
  else if (onAir) label = TEXT.leaveAir;
  setText($('voice-action'), label);

  const toggle = $('voice-toggle');
  setIcon(toggle.firstElementChild, onAir ? 'exit' : 'headphones');
  toggle.disabled = !model.online || !model.room || (model.entering && !model.call);

  const mute = $('mute');
  const deafen = $('deafen');
  mute.hidden = !onAir;
  deafen.hidden = !onAir;
  // With push to talk the icon shows whether the microphone is open right now.
  renderToolButton(mute, voice.muted, voice.live() ? 'mic' : 'micOff', TEXT.microphone);
  mute.classList.toggle('ptt-open', Boolean(model.prefs.ptt) && voice.live());
  renderToolButton(deafen, voice.deaf, voice.deaf ? 'silent' : 'speaker', TEXT.sound);
  renderMembers();
  speaking.run(onAir && voice.peers.size > 0);
}

const timeFormat = new Intl.DateTimeFormat('ru', { hour: '2-digit', minute: '2-digit' });
const dateTimeFormat = new Intl.DateTimeFormat('ru', { dateStyle: 'long', timeStyle: 'medium' });

function formatDate(format, date) {
  return Number.isNaN(date.getTime()) ? '' : format.format(date);
}

function messageNode(m) {
  const article = element('article', 'message');
  const body = element('div', 'message-body');
  const header = document.createElement('header');
  const time = document.createElement('time');
  const when = new Date(m.time);
  time.textContent = formatDate(timeFormat, when);
  time.dateTime = textOf(m.time);
  time.title = formatDate(dateTimeFormat, when);
  header.append(element('strong', '', textOf(m.name)), time);
  body.append(header, element('p', '', textOf(m.text)));
  article.append(avatar(m.name), body);
  return article;
}

function emptyHistory() {
  const empty = element('div', 'empty');
  const badge = iconNode('chat');
  badge.className = 'empty-icon';
  empty.append(badge, element('strong', '', TEXT.noMessages), element('span', '', TEXT.startTalking));
  return empty;
}

// Shows the whole history anew and scrolls to its end (on the next frame).
function renderHistory() {
  views.history.show(model.messages, SCROLL_END);
}

// The page's views that patch their lists instead of rebuilding them.
function createViews() {
  return {
    profileName: null,
    rooms: new KeyedList($('rooms')),
    members: new KeyedList($('members')),
    requests: new KeyedList($('requests')),
    outgoing: new KeyedList($('outgoing')),
    friends: new KeyedList($('friends')),
    incoming: new KeyedList($('incoming')),
    history: new HistoryView($('history'), $('chat-total'),
      { message: messageNode, empty: emptyHistory, shows: isRecord }, FOLLOW_DISTANCE_PX),
  };
}

// ---- Dialogs ----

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
  await send({ type: 'create', name, targets: selectedGuests('create-guests') });
  $('room-dialog').close();
}

function openPicker(channel) {
  pickerRoom = channel ? textOf(channel.id) : '';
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
  if (!pickerRoom && targets.length > LIMITS.callTargets) throw new Error(TEXT.callLimit);
  await send(pickerRoom ? { type: 'invite', room: pickerRoom, targets } : { type: 'call', targets });
  $('people-dialog').close();
}

function openFriendDialog() {
  $('friend-email').value = '';
  $('friend-dialog').showModal();
}

async function addFriend() {
  await send({ type: 'friend', email: $('friend-email').value.trim() });
  $('friend-dialog').close();
}

function showVolume() {
  $('vol-label').textContent = $('volume').value + '%';
}

async function openSettings() {
  $('name-input').value = textOf(model.prefs.name);
  $('volume').value = String(model.prefs.volume);
  showVolume();
  $('noise').checked = Boolean(model.prefs.noise);
  $('ring-sound').checked = Boolean(model.prefs.ringSound);
  $('ptt').checked = Boolean(model.prefs.ptt);
  chosenPttKey = model.prefs.pttKey;
  showPttKey();
  $('prefs').showModal();
  await populateDevices(false);
}

function fillDevices(id, kind, keep, unnamed, devices) {
  const select = $(id);
  const options = [new Option(TEXT.systemDevice, '')];
  const listed = devices.filter((d) => d.kind === kind && d.deviceId && d.deviceId !== 'default');
  listed.forEach((device, index) => options.push(new Option(device.label || unnamed + (index + 1), device.deviceId)));
  select.replaceChildren(...options);
  select.value = options.some((o) => o.value === keep) ? keep : '';
}

async function populateDevices(request) {
  const media = navigator.mediaDevices;
  let temporary = null;
  try {
    if (request && !voice.stream) {
      if (typeof media?.getUserMedia !== 'function') throw new Error(TEXT.noCapture);
      temporary = await media.getUserMedia({ audio: true, video: false });
    }
    const devices = typeof media?.enumerateDevices === 'function' ? await media.enumerateDevices() : [];
    fillDevices('input-device', 'audioinput', request ? $('input-device').value : model.prefs.input, TEXT.microphoneNumber, devices);
    fillDevices('output-device', 'audiooutput', request ? $('output-device').value : model.prefs.output, TEXT.speakersNumber, devices);
    $('output-device').disabled = typeof HTMLMediaElement.prototype.setSinkId !== 'function';
  } finally {
    temporary?.getTracks().forEach((track) => track.stop());
  }
}

async function saveSettings() {
  const next = {
    name: $('name-input').value.trim(),
    input: $('input-device').value,
    output: $('output-device').value,
    volume: Number($('volume').value),
    noise: $('noise').checked,
    ptt: $('ptt').checked,
    pttKey: chosenPttKey,
    ringSound: $('ring-sound').checked,
  };
  if (!validName(next.name)) throw new Error(TEXT.badName);
  await voice.applyDevices(next);
  if (model.online && next.name !== model.prefs.name) await send({ type: 'name', name: next.name });
  model.setPreferences(next);
  store(PREFS_KEY, model.prefs);
  renderProfile();
  voice.talk(!model.prefs.ptt);
  renderRinging();
  $('prefs').close();
}

// ---- Push to talk ----

// A key's name as the user knows it.
function keyLabel(code) {
  if (code === DEFAULT_PTT_KEY) return TEXT.backquoteKey;
  const plain = /^(?:Key|Digit)(.)$/.exec(code);
  return plain ? plain[1] : code;
}

function showPttKey() {
  setText($('ptt-key'), choosingKey ? TEXT.pressKey : keyLabel(chosenPttKey));
}

function choosePttKey() {
  choosingKey = true;
  showPttKey();
}

// The next key pressed on the key button becomes the push-to-talk key;
// Escape keeps the old one.
function takePttKey(event) {
  if (!choosingKey) return;
  event.preventDefault();
  event.stopPropagation();
  choosingKey = false;
  if (event.key !== 'Escape' && event.code) chosenPttKey = event.code;
  showPttKey();
}

function stopChoosingKey() {
  if (!choosingKey) return;
  choosingKey = false;
  showPttKey();
}

// The microphone is open only while the key is held in the window. Local:
// the others see no change of `muted`.
function pushToTalk(event) {
  if (!model.prefs.ptt || choosingKey || event.code !== model.prefs.pttKey || event.repeat) return;
  voice.talk(event.type === 'keydown');
}

// A key released in another window never reaches this one.
function releasePushToTalk() {
  if (model.prefs.ptt) voice.talk(false);
}

// ---- Composer ----

function resizeComposer() {
  const draft = $('draft');
  draft.style.height = 'auto';
  draft.style.height = Math.min(COMPOSER_MAX_PX, draft.scrollHeight) + 'px';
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
    await send({ type: 'message', room: target, text: typed });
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

// ---- Voice and calls ----

async function toggleVoice() {
  if (model.call) {
    await send({ type: 'hangup', room: model.room });
    return;
  }
  if (voice.stream) {
    await leaveVoice();
    return;
  }
  const newest = beginEntering();
  try {
    await voice.start(model.room);
  } catch (error) {
    if (!newest()) return; // the newer start owns the engine now
    voice.stop();
    throw error;
  } finally {
    if (newest()) endEntering();
  }
}

// Marks going on air as under way. The check it returns tells whether this is
// still the newest attempt: a room change lets the user start again while an
// older start still waits, and only the newest may end `entering` or stop the
// engine.
function beginEntering() {
  const attempt = ++enterAttempt;
  model.setEntering(true);
  renderVoice();
  return () => attempt === enterAttempt;
}

function endEntering() {
  model.setEntering(false);
  renderVoice();
}

async function leaveVoice() {
  const captured = voice.room;
  voice.stop();
  model.setEntering(false);
  if (model.online && captured) await send({ type: 'voice', room: captured, enabled: false });
}

async function startCallAudio(target) {
  const newest = beginEntering();
  const current = () => model.room === target && newest();
  try {
    await voice.start(target);
  } catch (error) {
    if (current()) {
      voice.stop();
      await send({ type: 'hangup', room: target }).catch(notice);
      notice(error);
    }
  } finally {
    if (current()) endEntering();
  }
}

function micLost() {
  if (model.call) send({ type: 'hangup', room: model.room }).catch(notice);
  else leaveVoice().catch(notice);
  notice(TEXT.micLost);
}

async function toggleMute() {
  const muted = !voice.muted;
  voice.mute(muted);
  await send({ type: 'voice', room: model.room, enabled: true, muted });
}

function toggleDeafen() {
  voice.deafen(!voice.deaf);
}

// ---- Start-up ----

function attachHandlers() {
  // Forms never navigate; their handlers run later through safely.
  document.addEventListener('submit', (event) => event.preventDefault(), true);

  $('auth-form').addEventListener('submit', safely(signIn));
  $('cancel-login').addEventListener('click', safely(logout));
  $('logout').addEventListener('click', safely(logout));
  $('home-button').addEventListener('click', safely(goHome));

  $('new-room').addEventListener('click', openRoomDialog);
  $('room-form').addEventListener('submit', safely(createRoom));
  $('new-call').addEventListener('click', () => openPicker(null));
  $('invite').addEventListener('click', () => openPicker(model.currentRoom() ?? null));
  $('people-form').addEventListener('submit', safely(submitPicker));
  $('add-friend').addEventListener('click', openFriendDialog);
  $('friend-form').addEventListener('submit', safely(addFriend));
  $('settings').addEventListener('click', safely(openSettings));
  $('devices').addEventListener('click', safely(() => populateDevices(true)));
  $('volume').addEventListener('input', showVolume);
  $('prefs-form').addEventListener('submit', safely(saveSettings));
  $('ptt-key').addEventListener('click', choosePttKey);
  $('ptt-key').addEventListener('keydown', takePttKey);
  $('ptt-key').addEventListener('blur', stopChoosingKey);
  $('prefs').addEventListener('close', stopChoosingKey);

  window.addEventListener('keydown', pushToTalk);
  window.addEventListener('keyup', pushToTalk);
  window.addEventListener('blur', releasePushToTalk);

  $('member-volume').addEventListener('input', changeMemberVolume);
  $('member-mute').addEventListener('change', changeMemberVolume);
  document.addEventListener('pointerdown', dismissMemberPopover);
  document.addEventListener('keydown', dismissMemberPopover);

  for (const dialog of document.querySelectorAll('dialog')) {
    dialog.querySelector('.close')?.addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => dialog.querySelector('.dialog-error')?.remove());
  }

  $('draft').addEventListener('input', keepDraft);
  $('draft').addEventListener('input', resizeComposer);
  $('draft').addEventListener('keydown', composerKey);
  $('composer').addEventListener('submit', safely(submitDraft));

  $('voice-toggle').addEventListener('click', safely(toggleVoice));
  $('mute').addEventListener('click', safely(toggleMute));
  $('deafen').addEventListener('click', toggleDeafen);
}

function start() {
  model = new Model(loadPreferences());
  link = new Link(globalThis.App, model, linkHandlers());
  voice = new Voice(send, renderVoice, notice, micLost, () => model.prefs);
  voice.open = !model.prefs.ptt;
  speaking = new SpeakingWatch(speechLevels, showSpeakers);
  ringer = new Ringer();
  memberVolumes = loadMemberVolumes();

  for (const holder of document.querySelectorAll('[data-icon]')) setIcon(holder, holder.dataset.icon);
  waveform($('wave'), voice);
  views = createViews();

  attachHandlers();

  renderProfile();
  renderRooms();
  renderHistory();
  renderNetwork(TEXT.connecting);

  const bridgePresent = typeof globalThis.hostEvents?.on === 'function' && globalThis.App != null;
  if (!bridgePresent) {
    renderNetwork(TEXT.noLink);
    notice(TEXT.openDesktop);
    return;
  }

  link.listen(hostEvents);
  Promise.resolve()
    .then(() => App.HasSession())
    .then((stored) => {
      if (!stored) return;
      document.body.classList.remove('signed-out');
      return link.connect();
    })
    .catch(notice);
}

start();
