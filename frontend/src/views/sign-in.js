// The sign-in screen and the account line in the settings: what the user
// typed as a name, the wait for the browser, and the message after a
// sign-out. It knows nothing of the link or the host: it only shows.
import { TEXT } from '../texts.js';
import { $ } from './dom.js';

export function signInView() {
  // The name typed on the sign-in screen, trimmed.
  const typedName = () => $('login-name').value.trim();

  // Waiting for the user to confirm in the browser; the sign-in can be cancelled.
  function waiting() {
    $('login').disabled = true;
    $('cancel-login').hidden = false;
    $('login-status').textContent = TEXT.confirmInBrowser;
  }

  function signedIn() {
    document.body.classList.remove('signed-out');
  }

  function signedOut(message) {
    $('login-name').value = '';
    $('account-email').textContent = '';
    document.body.classList.add('signed-out');
    $('login').disabled = false;
    $('cancel-login').hidden = true;
    $('login-status').textContent = message;
  }

  function showEmail(email) {
    $('account-email').textContent = email;
  }

  return { typedName, waiting, signedIn, signedOut, showEmail };
}
