// Signing in and out: the browser's sign-in through the host, the name typed
// on the sign-in screen (asked of the server once the account's snapshot is
// in), the server the connection file names, and the way back to the
// sign-in screen. Every wait is followed by a check of the model's sign-in
// attempt, so a cancelled or overtaken sign-in never lands. It knows nothing
// of the DOM: the sign-in view shows, and the rest of the page redraws itself
// through `page`.
import { TEXT } from './texts.js';
import { commands } from './commands.js';
import { textOf, errorText } from './values.js';

// bridge: the host's App object; view: the sign-in view; page: { send,
// notice, signedOut() once the model is cleared, serverKnown() once the
// model names the server }.
export function signInControl(model, link, bridge, view, page) {
  // The name for Connect: only one the user gave (on the sign-in screen, or in
  // the settings). Otherwise none, so the server keeps the account's own name
  // (the invitation's or the provider's) instead of a made-up guest name.
  function chosenName() {
    if (model.requestedName) return model.requestedName;
    return model.prefs.nameChosen === true ? model.prefs.name : '';
  }

  async function signIn() {
    const typed = view.typedName();
    const attempt = model.beginSignIn();
    view.waiting();
    try {
      await bridge.Login();
      if (model.signInAttempt !== attempt) return;
      model.requestName(typed);
      if (typed) model.useName(typed);
      view.signedIn();
      await link.connect();
    } catch (error) {
      if (model.signInAttempt === attempt) signOut(errorText(error));
    }
  }

  async function logout() {
    model.cancelSignIn(); // a sign-in still waiting for the browser can no longer take effect
    signOut(TEXT.confirmAccount);
    await bridge.Logout();
  }

  function signOut(message) {
    link.close(); // silences every event and late failure of the earlier sign-in
    model.signOut();
    page.signedOut();
    view.signedOut(message);
    showServer();
  }

  // Names the server on the sign-in screen, and whether its connection file
  // signs in by invitation. A file that cannot be read: that is the status.
  function showServer() {
    Promise.resolve()
      .then(() => bridge.Server())
      .then((server) => {
        model.setServer(textOf(server?.host), server?.invitation === true, textOf(server?.provider));
        view.showServer();
        page.serverKnown();
      })
      .catch((error) => view.status(errorText(error)));
  }

  // The account's snapshot is in: the name typed at sign-in is asked for,
  // unless the server already has it.
  function accountKnown(serverName) {
    const typed = model.takeRequestedName();
    if (typed && typed !== serverName) page.send(commands.name(typed)).catch(page.notice);
    view.signedIn();
  }

  // A session the host kept from an earlier run connects without asking.
  function resume() {
    Promise.resolve()
      .then(() => bridge.HasSession())
      .then((stored) => {
        if (!stored) return;
        view.signedIn();
        return link.connect();
      })
      .catch(page.notice);
  }

  // A later start of the client handed it a connection file. Taken in, the
  // file names the server from now on: the page leaves the old one and
  // resumes with the session the host keeps for the new one, if any.
  // Refused, nothing changes and the person is told why.
  function fileHandedOver(event) {
    if (event?.error !== undefined) {
      page.notice(textOf(event.error));
      return;
    }
    model.cancelSignIn();
    signOut('');
    resume();
  }

  return { chosenName, signIn, logout, signOut, showServer, accountKnown, resume, fileHandedOver };
}
