// How the link stands: the status line under the user's name and the badge
// in the room header, and the bar that offers to reconnect at once. It
// knows nothing of the link itself: it shows the model's `online` with the
// status given, and the bar's button asks `actions.reconnect`.
import { TEXT } from '../texts.js';
import { $, setText } from './dom.js';

// actions: { reconnect() }
export function networkView(model, actions) {
  setText($('reconnect-text'), TEXT.noConnection);
  $('reconnect-now').addEventListener('click', actions.reconnect);

  // While a dropped link waits to try again, with why the last attempt
  // failed: the generic text when none has failed yet.
  function showReconnect(waiting, failure = '') {
    $('reconnect').hidden = !waiting;
    if (waiting) setText($('reconnect-text'), failure || TEXT.noConnection);
  }

  function render(status) {
    const network = $('network');
    if (network.textContent !== status || !network.firstElementChild) network.replaceChildren(document.createElement('i'), status);
    network.classList.toggle('online', model.online);
    const badge = $('conn-badge');
    badge.classList.toggle('online', model.online);
    setText(badge.querySelector('span'), status);
  }

  return { render, showReconnect };
}
