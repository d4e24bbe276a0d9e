// Moving between rooms: joining one, going home, creating a channel and
// opening it once a snapshot lists it, and going back after a restart to the
// room the account was last in. It knows nothing of the DOM; it sends through
// `send` and shows problems through `notice`.
import { commands } from './commands.js';
import { lastRoom, storeLastRoom } from './storage.js';

export function roomControl(model, { send, notice }) {
  async function create(name, targets) {
    model.expectCreatedChannel(true);
    try {
      await send(commands.create(name, targets));
    } catch (error) {
      model.expectCreatedChannel(false);
      throw error;
    }
  }

  // The channel the user just created is opened, unless a call holds them.
  function openCreated(change) {
    const created = model.takeCreatedChannel(change);
    if (created && !model.call) send(commands.join(created.id)).catch(notice);
  }

  async function join(id) {
    if (id === model.room) return;
    await send(commands.join(id));
  }

  async function goHome() {
    if (model.room) await send(commands.leave(model.room));
  }

  // A fresh connection goes back to the room the account was last in, unless
  // a stay on air held through the drop takes the person back to its own.
  // Asked before the snapshot lets a held stay go.
  const roomToReturnTo = (fresh) => (fresh && !model.heldStay ? lastRoom(model.subject) : '');

  // Once the snapshot is taken in: back to that room, or this one is the last.
  function returnTo(wanted) {
    if (wanted && wanted !== model.room && model.hasRoom(wanted)) {
      // The entry is left alone until the snapshot of the returned-to room writes it.
      send(commands.join(wanted)).catch(notice);
    } else if (!model.call && !model.heldStay) {
      storeLastRoom(model.subject, model.room);
    }
  }

  return { create, openCreated, join, goHome, roomToReturnTo, returnTo };
}
