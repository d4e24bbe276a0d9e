// The sign-in screen: what the user typed as a name, which server it signs
// in to and how, the wait for the browser, and the message after a
// sign-out. It knows nothing of the link or the host: signing in, cancelling
// and signing out (from the settings' account line) ask `actions`.
import { TEXT } from '../texts.js';
import { $ } from './dom.js';

// actions: { signIn(), logout() }
export function signInView(model, actions) {
  $('auth-form').addEventListener('submit', actions.signIn);
  $('cancel-login').addEventListener('click', actions.logout);
  $('logout').addEventListener('click', actions.logout);

  // The status line's text, or a function of the server for a text that
  // names how it signs people in, shown again once the server is known. The
  // markup holds the first one's text for a server not yet known.
  let shownStatus = TEXT.confirmAccount;

  // The name typed on the sign-in screen, trimmed.
  const typedName = () => $('login-name').value.trim();

  // Waiting for the user to confirm in the browser, or for the invitation to
  // be redeemed; the sign-in can be cancelled.
  function waiting() {
    $('login').disabled = true;
    $('cancel-login').hidden = false;
    status(model.server.invitation ? TEXT.signingInByInvitation : TEXT.confirmInBrowser);
  }

  function showServer() {
    const { host, invitation } = model.server;
    $('login-server').textContent = TEXT.server + host;
    $('login-server').hidden = host === '';
    $('login').textContent = invitation ? TEXT.loginInvitation : TEXT.loginWith(model.server);
    if (typeof shownStatus === 'function') status(shownStatus);
  }

  function status(message) {
    shownStatus = message;
    $('login-status').textContent = typeof message === 'function' ? message(model.server) : message;
  }

  function signedIn() {
    document.body.classList.remove('signed-out');
  }

  function signedOut(message) {
    $('login-name').value = '';
    document.body.classList.add('signed-out');
    $('login').disabled = false;
    $('cancel-login').hidden = true;
    status(message);
  }

  return { typedName, waiting, signedIn, signedOut, showServer, status };
}
