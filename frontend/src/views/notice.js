// Problems shown to the user: inside the open dialog when there is one, so
// the user sees why it did not close, otherwise in the bar at the bottom for
// a few seconds. Each dialog's view shows the problem in its own dialog, as
// it told `showsProblems`. Server text goes in as text. It knows nothing of
// where a problem came from; the platform's microphone errors get our own
// words.
import { MIC_TEXTS } from '../texts.js';
import { errorText } from '../values.js';
import { $ } from './dom.js';

const NOTICE_MS = 6000;
let noticeTimer = null;
const dialogProblems = new Map(); // dialog -> how its view shows a problem in it

// While `dialog` is open, its problems are shown by `show(text)`.
export function showsProblems(dialog, show) {
  dialogProblems.set(dialog, show);
}

// What the user is told of a problem, also where it stays in view.
export function problemText(error) {
  return MIC_TEXTS.get(error?.name) ?? errorText(error);
}

export function notice(error) {
  const message = problemText(error);
  const showInDialog = dialogProblems.get(document.querySelector('dialog[open]'));
  if (showInDialog) {
    showInDialog(message);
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
