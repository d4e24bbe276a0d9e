// What the page keeps in the profile's storage: the preferences, the room
// each account was last in and the per-person volumes. Storage never fails
// outward: a profile without it can still chat, and a damaged value reads as
// missing. It knows nothing of the DOM, the link or the model.
import { isRecord } from './values.js';

const PREFS_KEY = 'zemlor.preferences';
const LEGACY_PREFS_KEY = 'tolva.preferences';
const LAST_ROOM_PREFIX = 'zemlor.lastRoom.';
const SEEN_PREFIX = 'zemlor.seen.';
const MEMBER_VOLUME_KEY = 'zemlor.memberVolume';

const DEFAULT_VOLUME = 85;
// The key left of 1, by position, so it is the same key on Russian layouts.
export const DEFAULT_PTT_KEY = 'Backquote';

function readStored(key) {
  try {
    const text = localStorage.getItem(key);
    return text === null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

function writeStored(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // A profile without storage can still chat.
  }
}

// Code points 0 to 31 and 127.
const CONTROL_CHARACTER = /[\u0000-\u001f\u007f]/;

export const validName = (name) => name.trim() !== '' && !CONTROL_CHARACTER.test(name);

// What a stored preference must hold to be used; anything else counts as
// missing, so its default applies. Fields without a check are carried along.
const PREFERENCE_CHECKS = new Map([
  ['name', (value) => typeof value === 'string' && validName(value)],
  // Present only once the user has set the name in the settings.
  ['nameChosen', (value) => value === true],
  ['input', (value) => typeof value === 'string'],
  ['output', (value) => typeof value === 'string'],
  ['volume', (value) => Number.isFinite(value) && value >= 0 && value <= 100],
  ['noise', (value) => typeof value === 'boolean'],
  ['ptt', (value) => typeof value === 'boolean'],
  ['pttKey', (value) => typeof value === 'string' && value !== ''],
  ['ringSound', (value) => typeof value === 'boolean'],
  ['messageNotices', (value) => typeof value === 'boolean'],
  ['closeToTray', (value) => typeof value === 'boolean'],
]);

// Earlier versions stored a made-up name of this form until the user chose
// one; never chosen, it is no name.
const EARLIER_MADE_UP_NAME = /^Гость [0-9A-F]{4}$/;

export function loadPreferences() {
  // No name until the server tells the account's (or the user gives one):
  // a name made up here would be shown as if it were the account's.
  const defaults = {
    name: '', input: '', output: '', volume: DEFAULT_VOLUME, noise: true,
    ptt: false, pttKey: DEFAULT_PTT_KEY, ringSound: true, messageNotices: true,
    // Where the desktop has no tray the host closes the window anyway.
    closeToTray: true,
  };
  let stored = readStored(PREFS_KEY);
  if (!isRecord(stored)) stored = readStored(LEGACY_PREFS_KEY);
  const usable = Object.entries(isRecord(stored) ? stored : {})
    .filter(([key, value]) => PREFERENCE_CHECKS.get(key)?.(value) ?? true);
  const loaded = { ...defaults, ...Object.fromEntries(usable) };
  if (loaded.nameChosen !== true && EARLIER_MADE_UP_NAME.test(loaded.name)) loaded.name = '';
  writeStored(PREFS_KEY, loaded);
  return loaded;
}

const lastRoomKey = (account) => LAST_ROOM_PREFIX + account;

export function savePreferences(prefs) {
  writeStored(PREFS_KEY, prefs);
}

// The room the account was last in; anything but a text reads as none.
export function lastRoom(account) {
  const room = readStored(lastRoomKey(account));
  return typeof room === 'string' ? room : '';
}

export function storeLastRoom(account, room) {
  writeStored(lastRoomKey(account), room);
}

// The time of the newest message the account has seen, by room id; a
// damaged entry reads as nothing seen yet.
export function loadSeen(account) {
  const seen = readStored(SEEN_PREFIX + account);
  return new Map(isRecord(seen) ? Object.entries(seen).filter(([, time]) => typeof time === 'string') : []);
}

export function storeSeen(account, seen) {
  writeStored(SEEN_PREFIX + account, Object.fromEntries(seen));
}

// Per-person volumes, by account id: { volume, muted } each, unchecked (the
// model checks each as it reads it). A damaged entry counts as empty.
export function loadPersonalVolumes() {
  const stored = readStored(MEMBER_VOLUME_KEY);
  return new Map(isRecord(stored) ? Object.entries(stored) : []);
}

export function storePersonalVolumes(volumes) {
  writeStored(MEMBER_VOLUME_KEY, Object.fromEntries(volumes));
}
