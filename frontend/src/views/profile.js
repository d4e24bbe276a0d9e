// The user's own name and avatar at the foot of the channel list. It knows
// nothing of the link; the avatar is made anew only when the name changed.
import { textOf } from '../values.js';
import { $, avatar } from './dom.js';

export function profileView(model) {
  let shownName = null;

  function render() {
    const name = textOf(model.prefs.name);
    if (shownName === name) return;
    shownName = name;
    const node = avatar(model.prefs.name);
    node.id = 'self-avatar';
    $('self-avatar').replaceWith(node);
    $('self-name').textContent = name;
  }

  return { render };
}
