// How the link stands: the status line under the user's name and the badge
// in the room header, and the controls that need the link. It knows nothing
// of the link itself: it shows the model's `online` with the status given.
import { $, setText } from './dom.js';

export function networkView(model) {
  function render(status) {
    const network = $('network');
    if (network.textContent !== status || !network.firstElementChild) network.replaceChildren(document.createElement('i'), status);
    network.classList.toggle('online', model.online);
    const badge = $('conn-badge');
    badge.classList.toggle('online', model.online);
    setText(badge.querySelector('span'), status);

    const disconnected = !model.online;
    $('new-room').disabled = disconnected;
    $('add-friend').disabled = disconnected;
    $('new-call').disabled = disconnected || !model.friends.some((f) => f.online);
    $('home-button').disabled = disconnected;
    $('invite').disabled = disconnected;
  }

  return { render };
}
