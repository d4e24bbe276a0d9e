// What the account has seen, kept across restarts: the time of the newest
// message seen in each channel goes to storage once a burst of messages is
// over, and comes back when a fresh connection names the account, to count
// what came meanwhile. It knows nothing of the DOM; the histories it counts
// from are asked for through `send`.
import { commands } from './commands.js';
import { loadSeen, storeSeen } from './storage.js';

// A burst of messages writes storage once, a second after its first one
// (with what was seen by then).
const SEEN_SAVE_DELAY_MS = 1000;

export function seenKeeper(model, { send, notice }) {
  let saving = null; // the timer that writes the seen times once a burst is over

  function saveSoon() {
    if (saving) return;
    const account = model.subject;
    saving = setTimeout(() => {
      saving = null;
      if (account === model.subject) storeSeen(account, model.seen);
    }, SEEN_SAVE_DELAY_MS);
  }

  // After a restart, each channel with messages newer than those seen there
  // gets its unread count from its latest history.
  function countUnreadSince(fresh) {
    if (fresh) model.useSeen(loadSeen(model.subject));
    const { stale, firstSeen } = model.catchUpSeen();
    if (fresh) for (const room of stale) send(commands.history(room)).catch(notice);
    if (firstSeen) saveSoon();
  }

  return { saveSoon, countUnreadSince };
}
