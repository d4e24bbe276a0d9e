// The client model: the account, its rooms, people and calls, the current
// room and its history, whether the link is up and going on air is under way,
// the sign-in under way with the name typed for it, a channel asked for, the
// preferences, the per-person volumes, the unsent drafts, the message being
// edited or asked to be deleted, a push-to-talk key being chosen and the
// channel the people picker invites to, and what the
// voice engine last reported of itself. `apply(event)` takes one server event
// and returns what changed; `applyVoice(record)` takes one record of the
// voice engine's; the page's own changes have methods of their own. It knows
// nothing of the DOM, the bridge, storage or the voice engine itself: it
// never sends or shows anything; whoever applies a change acts on what it
// returns.
import { LIMITS } from './limits.js';
import { isRecord, listOf, textOf } from './values.js';

// Older pages make a room's history longer, up to this many messages: an
// evening's busy chat, and about as many nodes as the history view keeps
// smooth to scroll (at 5,000 a burst already takes a third of a second).
export const LOADED_HISTORY_LENGTH = 1000;

// How the host holds the push-to-talk key: not at all (push to talk is off),
// on the whole desktop, not (another program holds it), not anywhere but in
// the window (the desktop lets no program hold one), or not yet (the
// desktop has yet to answer, and may be asking the user).
export const DESKTOP_KEY_HOLDS = ['none', 'desktop', 'taken', 'windowOnly', 'asking'];

// A person's own volume, in percent of everyone else's, when the user set none.
const DEFAULT_MEMBER_VOLUME = 100;

// What the voice engine reports of itself, field by field (see voice.js):
// on air (something is captured, perhaps nothing but listening), why the
// microphone was refused while listening only, muted for the others, whether
// the microphone reaches them now (push to talk closes it), deafened, the
// own voice id of this stay, and each peer's connection state by voice id.
const VOICE_FIELDS = ['onAir', 'refusal', 'muted', 'live', 'deaf', 'own', 'links'];
const offAir = () => ({ onAir: false, refusal: null, muted: false, live: true, deaf: false, own: '', links: new Map() });

// Only a message known by its id can be edited or deleted.
const hasId = (message) => isRecord(message) && typeof message.id === 'string' && message.id !== '';

// What an applied event changed, for the views and the wiring to act on:
// history is how the history view changed ('all', 'added' at the end,
// 'older' at the start, 'changed' where a message was edited or deleted;
// null: unchanged); roomLeft is the
// room left by this event, or null; roomsAdded the ids of the rooms a
// snapshot lists that the one before did not; unread whether an unread
// count changed; seen whether the time of the newest message seen changed;
// name whether the server names the account otherwise than the preferences.
const unchanged = () => ({
  state: false, offline: false, history: null, ownMessage: false, roomLeft: null, callEnded: false, roomsAdded: [],
  unread: false, seen: false, name: false,
});

export class Model {
  constructor(prefs) {
    this.prefs = prefs;
    // The chat server the connection file names, and whether it holds an invitation.
    this.server = { host: '', invitation: false, provider: '' };
    this.drafts = new Map(); // room id -> the unsent text typed there
    // What the desktop around the window offers, as the host last answered:
    // whether a tray holds the window while it is closed, and how the
    // push-to-talk key is held (see DESKTOP_KEY_HOLDS).
    this.desktop = { tray: false, talkKey: 'none' };
    // Counts the sign-ins begun, across sign-outs, so that the answer of an
    // overtaken or cancelled one is dropped.
    this.signInAttempt = 0;
    this.voice = offAir();
    // account id -> { volume, muted } as stored; each is checked as it is read.
    this.personalVolumes = new Map();
    // The { min, max } a volume may take; until the page tells the
    // slider's, only the default.
    this.volumeRange = { min: DEFAULT_MEMBER_VOLUME, max: DEFAULT_MEMBER_VOLUME };
    // A new push-to-talk key is being chosen: pressing it does not talk.
    this.choosingTalkKey = false;
    // The channel the people picker invites to; '' when it places a call.
    this.pickerRoom = '';
    this.clear();
  }

  // Forgets everything the server told; the preferences stay.
  clear() {
    this.online = false;
    this.entering = false;
    // A stay on air kept through a drop of the link, to resume once it is
    // back: { room, call (whether it was a call's), since (ms since the
    // epoch), joining (the room was asked for again) }, or null.
    this.heldStay = null;
    this.room = '';
    this.forgetHistory();
    this.me = ''; // the own account id
    this.subject = '';
    this.email = '';
    this.rooms = [];
    this.members = [];
    this.friends = [];
    this.requests = [];
    this.outgoing = [];
    this.incoming = [];
    this.call = null;
    this.callSince = 0; // when someone else first joined the running call (ms since the epoch), or 0
    this.drafts.clear();
    this.seen = new Map(); // room id -> the time of the newest message seen there (the account's, from storage)
    this.unread = new Map(); // room id -> how many messages came since
    // The name typed at sign-in, asked of the server once its first snapshot
    // names the account; '' when none is waiting.
    this.requestedName = '';
    this.creatingChannel = false; // a channel asked for: opened once a snapshot lists it
    this.editing = null; // { room, id } of the message whose text the composer holds
    this.deleting = null; // { room, id } of the message the user is asked to confirm deleting
  }

  apply(event) {
    const change = unchanged();
    if (isRecord(event)) APPLY.get(event.type)?.(this, event, change);
    return change;
  }

  // The current room's messages, and how far back they reach.
  forgetHistory() {
    this.messages = [];
    this.olderAsked = ''; // the id an older page was asked before, until it comes
    this.historyStart = false; // whether the room's first message is in the list
    // Live messages keep the newest hundred; once older pages are read, the
    // list keeps them too, up to its own limit.
    this.historyLimit = LIMITS.historyLength;
  }

  // Whether the user may edit (their own) or delete (their own, or any in a
  // channel they own) the current room's message. The server checks again.
  mayEdit(message) {
    return hasId(message) && this.me !== '' && message.author === this.me;
  }

  mayDelete(message) {
    return this.mayEdit(message) || (hasId(message) && this.currentRoom()?.owner === true);
  }

  // The user's newest message in the current room, or undefined.
  lastOwnMessage() {
    return this.messages.findLast((m) => this.mayEdit(m));
  }

  // Begins editing the current room's message by id; the record, or null
  // when it is not there or not the user's.
  startEditing(id) {
    const message = this.messages.find((m) => hasId(m) && m.id === id);
    if (!this.mayEdit(message)) return null;
    this.editing = { room: this.room, id };
    return message;
  }

  stopEditing() {
    this.editing = null;
  }

  askDelete(room, id) {
    this.deleting = { room, id };
  }

  // The id of the oldest message, to ask for the page before it; '' when
  // there is nothing to ask: a page is on its way, the start is reached, or
  // the history is as long as it may be.
  askOlder() {
    if (!this.online || !this.room || this.olderAsked || this.historyStart) return '';
    if (this.messages.length >= LOADED_HISTORY_LENGTH) return '';
    const oldest = this.messages.find(isRecord);
    if (typeof oldest?.id !== 'string' || oldest.id === '') return '';
    this.olderAsked = oldest.id;
    return oldest.id;
  }

  // The older page asked for will not come: it could not be sent, or was refused.
  olderFailed() {
    this.olderAsked = '';
  }

  // The last view stays visible, with its controls disabled.
  goOffline() {
    this.online = false;
    this.olderAsked = ''; // its answer went with the connection
    this.members = [];
    this.entering = false;
    this.rooms = this.rooms.map((r) => ({ ...r, count: 0 }));
    this.friends = this.friends.map((f) => ({ ...f, online: false }));
    this.incoming = [];
  }

  signOut() {
    this.clear();
  }

  setEntering(value) {
    this.entering = value;
  }

  holdStay(room, since) {
    this.heldStay = { room, call: this.call !== null, since, joining: false };
  }

  // The held stay's channel was asked for again, or that request went with the link.
  joiningHeldStay(value) {
    this.heldStay.joining = value;
  }

  releaseHeldStay() {
    this.heldStay = null;
  }

  setPreferences(prefs) {
    this.prefs = prefs;
  }

  // One record of the voice engine's: only the fields it names change.
  applyVoice(record) {
    for (const field of VOICE_FIELDS) {
      if (field in record) this.voice[field] = record[field];
    }
  }

  // The stored volumes, and the { min, max } a volume may take.
  usePersonalVolumes(stored, range) {
    this.personalVolumes = stored;
    this.volumeRange = range;
  }

  // A person's volume as the user set it; a damaged value gives that person the defaults.
  personalSetting(account) {
    const entry = this.personalVolumes.get(account);
    const { volume, muted } = isRecord(entry) ? entry : {};
    const { min, max } = this.volumeRange;
    const usable = Number.isInteger(volume) && volume >= min && volume <= max;
    return { volume: usable ? volume : DEFAULT_MEMBER_VOLUME, muted: muted === true };
  }

  // Back at the defaults, nothing is kept for the person.
  setPersonalSetting(account, setting) {
    if (setting.volume === DEFAULT_MEMBER_VOLUME && !setting.muted) this.personalVolumes.delete(account);
    else this.personalVolumes.set(account, setting);
  }

  // How loud the person plays: 1 is as loud as everyone else; the global volume applies on top.
  personalFactor(account) {
    const { volume, muted } = this.personalSetting(account);
    return muted ? 0 : volume / DEFAULT_MEMBER_VOLUME;
  }

  setChoosingTalkKey(value) {
    this.choosingTalkKey = value;
  }

  setPickerRoom(room) {
    this.pickerRoom = room;
  }

  setDesktop(offer) {
    const talkKey = DESKTOP_KEY_HOLDS.includes(offer?.talkKey) ? offer.talkKey : 'none';
    this.desktop = { tray: offer?.tray === true, talkKey };
  }

  setServer(host, invitation, provider) {
    this.server = { host, invitation, provider };
  }

  // A new sign-in; the number it is known by.
  beginSignIn() {
    this.signInAttempt += 1;
    return this.signInAttempt;
  }

  // No sign-in still waiting may take effect.
  cancelSignIn() {
    this.signInAttempt += 1;
  }

  requestName(name) {
    this.requestedName = name;
  }

  // The name waiting to be asked of the server, once: '' when none waits.
  takeRequestedName() {
    const name = this.requestedName;
    this.requestedName = '';
    return name;
  }

  expectCreatedChannel(expected) {
    this.creatingChannel = expected;
  }

  // The channel the user asked for, once a snapshot adds it; null until then.
  takeCreatedChannel(change) {
    if (!this.creatingChannel) return null;
    const created = this.rooms.find((r) => change.roomsAdded.includes(r.id) && r.owner === true);
    if (created) this.creatingChannel = false;
    return created ?? null;
  }

  // The name the user goes by: typed at sign-in, or as the server has it.
  useName(name) {
    this.prefs.name = name;
  }

  keepDraft(room, typed) {
    this.drafts.set(room, typed);
  }

  draftOf(room) {
    return this.drafts.get(room) ?? '';
  }

  // A message sent from a room the user has since left is no longer that room's draft.
  sentFrom(room, typed) {
    if (this.drafts.get(room) === typed) this.drafts.delete(room);
  }

  // The account's seen times, read once a fresh connection names the account.
  useSeen(seen) {
    this.seen = seen;
  }

  // Compares each channel's newest message with what was seen there.
  // Returns the channels with newer messages, whose unread count comes from
  // their latest history, and whether a channel was seen for the first time:
  // that one starts from its newest message, so that a new device does not
  // count a channel's whole past as unread.
  catchUpSeen() {
    const stale = [];
    let firstSeen = false;
    for (const room of this.rooms) {
      if (!isRecord(room) || room.id === this.room || typeof room.last !== 'string' || room.last === '') continue;
      const seen = this.seen.get(room.id);
      if (seen === undefined) {
        this.seen.set(room.id, room.last);
        firstSeen = true;
      } else if (room.last > seen) {
        stale.push(room.id);
      }
    }
    return { stale, firstSeen };
  }

  hasRoom(id) {
    return this.rooms.some((r) => r?.id === id);
  }

  unreadOf(room) {
    return this.unread.get(room) ?? 0;
  }

  totalUnread() {
    let total = 0;
    for (const count of this.unread.values()) total += count;
    return total;
  }

  currentRoom() {
    return this.rooms.find((r) => r.id === this.room);
  }

  ownMember() {
    return this.members.find((m) => m.id === this.me);
  }

  // Drafts are kept only for the rooms the user still has, and the current one.
  forgetDrafts() {
    for (const id of this.drafts.keys()) {
      if (id !== this.room && !this.hasRoom(id)) this.drafts.delete(id);
    }
  }
}

function applyState(model, e, change) {
  const nextRoom = textOf(e.room);
  change.state = true;
  change.callEnded = model.call !== null && !e.call && nextRoom === '';
  if (nextRoom !== model.room) {
    change.roomLeft = model.room;
    model.entering = false;
    model.stopEditing();
    model.forgetHistory();
  }
  model.online = true;
  model.room = nextRoom;
  const known = new Set(model.rooms.map((r) => r?.id));
  model.rooms = listOf(e.rooms);
  change.roomsAdded = model.rooms.filter((r) => isRecord(r) && !known.has(r.id)).map((r) => r.id);
  for (const id of model.unread.keys()) {
    if (id === nextRoom || !model.hasRoom(id)) {
      model.unread.delete(id);
      change.unread = true;
    }
  }
  model.members = listOf(e.members);
  model.me = textOf(e.self);
  model.subject = textOf(e.subject);
  model.email = textOf(e.email);
  model.call = isRecord(e.call) ? e.call : null;
  if (!model.call) model.callSince = 0;
  else if (!model.callSince && model.members.length > 1) model.callSince = Date.now();
  model.friends = listOf(e.friends);
  model.requests = listOf(e.requests);
  model.outgoing = listOf(e.outgoing);
  model.incoming = listOf(e.incoming);
  if (typeof e.name === 'string' && e.name !== model.prefs.name) {
    model.useName(e.name);
    change.name = true;
  }
  model.forgetDrafts();
}

// The newest time among messages, or '' for none.
function newestTime(messages) {
  let newest = '';
  for (const m of messages) if (isRecord(m) && typeof m.time === 'string' && m.time > newest) newest = m.time;
  return newest;
}

function markSeen(model, room, messages, change) {
  const newest = newestTime(messages);
  if (newest && newest > (model.seen.get(room) ?? '')) {
    model.seen.set(room, newest);
    change.seen = true;
  }
}

// Another channel's latest history, asked for to count what came since it was seen.
function countUnread(model, room, messages, change) {
  const seen = model.seen.get(room) ?? '';
  const count = messages.filter((m) => isRecord(m) && m.author !== model.me && typeof m.time === 'string' && m.time > seen).length;
  if (count === model.unreadOf(room)) return;
  if (count) model.unread.set(room, count);
  else model.unread.delete(room);
  change.unread = true;
}

function applyHistory(model, e, change) {
  const room = textOf(e.room);
  const messages = listOf(e.messages);
  if (e.before !== undefined) {
    if (room === model.room) applyOlder(model, textOf(e.before), messages, change);
    return;
  }
  if (room !== model.room) {
    if (model.hasRoom(room)) countUnread(model, room, messages, change);
    return;
  }
  model.forgetHistory();
  model.messages = messages;
  model.historyStart = messages.length < LIMITS.historyLength;
  markSeen(model, room, messages, change);
  change.history = 'all';
}

// The page before the oldest message, when it is the one asked for: an
// answer for a history since replaced would leave a gap.
function applyOlder(model, before, messages, change) {
  if (model.olderAsked === '' || before !== model.olderAsked) return;
  model.olderAsked = '';
  const known = new Set(model.messages.map((m) => m?.id));
  const older = messages.filter((m) => isRecord(m) && !known.has(m.id));
  const room = Math.max(0, LOADED_HISTORY_LENGTH - model.messages.length);
  const kept = older.slice(Math.max(0, older.length - room));
  model.messages = [...kept, ...model.messages];
  model.historyLimit = LOADED_HISTORY_LENGTH;
  model.historyStart = messages.length < LIMITS.olderPage && kept.length === older.length;
  change.history = 'older';
}

function applyMessage(model, e, change) {
  const message = e.message;
  const room = textOf(e.room);
  if (!isRecord(message)) return;
  if (room !== model.room) {
    if (message.author !== model.me && model.hasRoom(room)) {
      model.unread.set(room, model.unreadOf(room) + 1);
      change.unread = true;
    }
    return;
  }
  model.messages.push(message);
  if (model.messages.length > model.historyLimit) {
    model.messages.shift();
    model.historyStart = false;
  }
  markSeen(model, room, [message], change);
  change.history = 'added';
  change.ownMessage = model.me !== '' && message.author === model.me;
}

// The message keeps its place; its record is replaced, so only its node is drawn anew.
function applyEdited(model, e, change) {
  const message = e.message;
  if (textOf(e.room) !== model.room || !hasId(message)) return;
  const at = model.messages.findIndex((m) => isRecord(m) && m.id === message.id);
  if (at < 0) return;
  model.messages[at] = message;
  change.history = 'changed';
}

function applyDeleted(model, e, change) {
  const id = textOf(e.id);
  if (textOf(e.room) !== model.room || id === '') return;
  const at = model.messages.findIndex((m) => isRecord(m) && m.id === id);
  if (at < 0) return;
  model.messages.splice(at, 1);
  change.history = 'changed';
}

function applyOffline(model, e, change) {
  model.goOffline();
  change.offline = true;
}

// Server events the model holds; the others ("ice", "signal", "error") are
// for the voice engine and the user, not state.
const APPLY = new Map([
  ['state', applyState],
  ['history', applyHistory],
  ['message', applyMessage],
  ['messageEdited', applyEdited],
  ['messageDeleted', applyDeleted],
  ['offline', applyOffline],
]);
