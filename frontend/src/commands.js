// The commands the page sends to the chat server, each built in one place so
// every sender asks for the same thing the same way. Their fields keep the
// order the server's log and the page tests read them in. It knows nothing of
// the link that sends them, nor of when they are sent.

// A voice id is named only for a stay the server kept through a drop.
function voice(room, { enabled, muted, voice: own }) {
  const command = { type: 'voice', room, enabled };
  if (muted !== undefined) command.muted = muted;
  if (own) command.voice = own;
  return command;
}

export const commands = {
  message: (room, text) => ({ type: 'message', room, text }),
  editMessage: (room, id, text) => ({ type: 'editMessage', room, id, text }),
  deleteMessage: (room, id) => ({ type: 'deleteMessage', room, id }),
  history: (room) => ({ type: 'history', room }),
  olderHistory: (room, before) => ({ type: 'history', room, before }),
  join: (room) => ({ type: 'join', room }),
  leave: (room) => ({ type: 'leave', room }),
  name: (name) => ({ type: 'name', name }),
  create: (name, targets) => ({ type: 'create', name, targets }),
  call: (targets) => ({ type: 'call', targets }),
  invite: (room, targets) => ({ type: 'invite', room, targets }),
  addFriend: (email) => ({ type: 'friend', email }),
  acceptFriend: (account) => ({ type: 'acceptFriend', to: account }),
  declineFriend: (account) => ({ type: 'declineFriend', to: account }),
  acceptCall: (room) => ({ type: 'acceptCall', room }),
  declineCall: (room) => ({ type: 'declineCall', room }),
  hangup: (room) => ({ type: 'hangup', room }),
  voice,
  signal: (room, from, to, data) => ({ type: 'signal', room, from, to, data }),
};
