// Problems shown to the user: inside the open dialog when there is one, so
// the user sees why it did not close, otherwise in the bar at the bottom for
// a few seconds; a dialog's line goes when the dialog closes. Server text
// goes in as text. It knows nothing of where a problem came from; the
// platform's microphone errors get our own words.
import { MIC_TEXTS } from '../texts.js';
import { errorText } from '../values.js';
import { $ } from './dom.js';

const NOTICE_MS = 6000;
let noticeTimer = null;

// What the user is told of a problem, also where it stays in view.
export function problemText(error) {
  return MIC_TEXTS.get(error?.name) ?? errorText(error);
}

export function notice(error) {
  const message = problemText(error);
  const dialog = document.querySelector('dialog[open]');
  if (dialog) {
    let line = dialog.querySelector('.dialog-error');
    if (!line) {
      line = document.createElement('div');
      line.className = 'dialog-error';
      line.setAttribute('role', 'alert');
      dialog.querySelector('form').append(line);
      dialog.addEventListener('close', () => line.remove(), { once: true });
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
