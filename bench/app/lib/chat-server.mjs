// A scriptable chat server on loopback that speaks the client's protocol: one
// signed-in user, one channel, a history of messages from another person.
// It answers the commands a benchmark needs (join, leave, voice, message)
// like the real server and lets the benchmark push any event it likes.
import http from 'node:http';
import WebSocket from 'ws';
import { waitFor } from '../../../tests/shell/lib/window.mjs';

const self = { id: 'p-self', name: 'Замерщик', email: 'bench@example.com' };
const other = { id: 'p-other', name: 'Собеседник' };
export const roomId = 'r-bench';
const roomName = 'Замеры';

// The host drops a link that stays silent for 60 seconds; ping well before.
const PING_MS = 20000;

export function chatMessage(text, author = other) {
  return { author: author.id, name: author.name, text, time: new Date().toISOString() };
}

export async function startChatServer({ historyLength = 100 } = {}) {
  const world = { room: roomId, voice: '', muted: false };
  const history = Array.from({ length: historyLength }, (_, i) => chatMessage(`Сообщение ${i + 1} из истории комнаты`));
  let peer = null;
  let voiceCount = 0;

  const state = () => ({
    type: 'state',
    room: world.room,
    rooms: [{ id: roomId, name: roomName, count: world.room === roomId ? 1 : 0, owner: true, access: [self.id] }],
    members: world.room ? [{ id: self.id, name: self.name, voice: world.voice, muted: world.muted }] : [],
    self: self.id,
    subject: self.id,
    friends: [],
    requests: [],
    outgoing: [],
    incoming: [],
    name: self.name,
    email: self.email,
  });
  const send = (event) => peer?.send(typeof event === 'string' ? event : JSON.stringify(event));
  const sendRoom = () => {
    send(state());
    if (world.room) send({ type: 'history', room: world.room, messages: history.slice(-100) });
  };

  const commands = {
    join(c) {
      world.room = c.room === roomId ? roomId : world.room;
      world.voice = '';
      sendRoom();
    },
    leave() {
      world.room = '';
      world.voice = '';
      send(state());
    },
    voice(c) {
      if (c.enabled) {
        if (!world.voice) world.voice = `v-${++voiceCount}`;
        world.muted = Boolean(c.muted);
      } else {
        world.voice = '';
      }
      send(state());
    },
    message(c) {
      const message = chatMessage(c.text, self);
      history.push(message);
      send({ type: 'message', room: c.room, message });
    },
  };

  const httpServer = http.createServer((req, res) => res.writeHead(404).end());
  const wss = new WebSocket.Server({ server: httpServer, path: '/ws/account' });
  wss.on('connection', (socket) => {
    peer?.terminate();
    peer = socket;
    const pinger = setInterval(() => socket.ping(), PING_MS);
    socket.on('close', () => {
      clearInterval(pinger);
      if (peer === socket) peer = null;
    });
    socket.on('message', (data) => {
      let command;
      try {
        command = JSON.parse(data);
      } catch {
        return;
      }
      commands[command?.type]?.(command);
    });
    // The server speaks first: the snapshot, then the room's history.
    sendRoom();
  });
  await new Promise((resolve) => httpServer.listen(0, '127.0.0.1', resolve));
  const { port } = httpServer.address();

  return {
    // The client's connection file names this; it dials <path>/account.
    url: `ws://127.0.0.1:${port}/ws`,
    world,
    connected: (timeout = 30000) => waitFor('the client to connect to the chat server', async () => peer, { timeout }),
    send,
    // Queues every event (an object or its JSON text) at once, as fast as the
    // socket takes them; resolves when the last one is handed to the kernel.
    sendAll(events) {
      const socket = peer;
      if (!socket) throw new Error('no client connected');
      return new Promise((resolve, reject) => {
        events.forEach((event, i) => {
          const last = i === events.length - 1;
          socket.send(typeof event === 'string' ? event : JSON.stringify(event), last ? (error) => (error ? reject(error) : resolve()) : undefined);
        });
      });
    },
    stop() {
      peer?.terminate();
      wss.close();
      httpServer.close();
      httpServer.closeAllConnections?.();
    },
  };
}
