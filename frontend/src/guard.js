// How the page runs what the user asked for: on a later turn, so a handler
// never runs inside the event that triggered it, with every failure shown
// through notice; and no form takes the page away. It knows nothing of what
// the handlers do.
import { notice } from './views/notice.js';

export function safely(handler) {
  return (...args) => {
    setTimeout(() => {
      Promise.resolve()
        .then(() => handler(...args))
        .catch(notice);
    }, 0);
  };
}

// The same actions, each run later and guarded by `safely`.
export function safelyAll(actions) {
  return Object.fromEntries(Object.entries(actions).map(([name, run]) => [name, safely(run)]));
}

// Forms never navigate: their handlers run later through `safely`.
export function formsStayOnPage() {
  document.addEventListener('submit', (event) => event.preventDefault(), true);
}
