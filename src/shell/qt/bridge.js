// Installed before any page script: the bound object and the host event
// subscription. Calls made before the host channel is ready wait in a queue.
// The host side answers every call by id; ids carry a per-document nonce, so
// an answer meant for a document that has since reloaded matches nothing.
// Host events do not take the channel: the page pulls them from the host in
// batches of UTF-8 text, and asking for the next batch tells the host the
// last one has arrived.
(() => {
  'use strict';
  const boundName = __BOUND_NAME__;
  const methods = __METHODS__;
  const eventsUrl = __EVENTS_URL__;

  const documentNonce = crypto.randomUUID();
  let lastCall = 0;
  const pending = new Map();
  const listeners = new Map();
  let host = null;
  const queued = [];

  function call(method, args) {
    return new Promise((resolve, reject) => {
      const id = `${documentNonce}:${++lastCall}`;
      pending.set(id, { resolve, reject });
      if (host) host.call(id, method, args);
      else queued.push([id, method, args]);
    });
  }

  function replied(id, ok, value) {
    const waiting = pending.get(id);
    if (!waiting) return;
    pending.delete(id);
    if (!ok) {
      waiting.reject(value);  // the host's error text, as a plain string
      return;
    }
    try {
      waiting.resolve(JSON.parse(value));
    } catch (err) {
      waiting.reject(String(err));
    }
  }

  function emitted(channel, session, json) {
    const subscribed = listeners.get(channel);
    if (!subscribed) return;
    let event;
    try {
      event = JSON.parse(json);
    } catch {
      return;  // never relayed by the host; ignore rather than break the page
    }
    for (const listener of [...subscribed]) {
      try {
        listener(session, event);
      } catch (err) {
        reportError(err);  // one failing listener must not starve the others
      }
    }
  }

  // A batch is a run of groups, each a U+001D, the channel and the session
  // as JSON strings parted by U+001F, then the JSON text of each of their
  // events after a U+001E; in the order the host emitted them, each listener
  // called once per event. A large batch runs in slices of a few
  // milliseconds, so that a burst never holds the page for long: input and
  // drawing get their turn between slices.
  const SLICE_MS = 8;
  // Receiving a batch longer than this takes the page a task of its own
  // (decoding it runs to milliseconds), so its first slice waits for the
  // next task rather than making that one twice as long. A short batch, such
  // as a single chat message, runs at once.
  const RUN_AT_ONCE_CHARS = 64 * 1024;
  const nextSlice = new MessageChannel();  // a task without the timers' clamping
  function deliver(batch, firstSliceRan, done) {
    let groups = null;  // split in the first slice, which may be a task of its own
    let group = 0;
    let events = [];
    let next = 0;
    let channel;
    let session;
    const more = () => next < events.length || group + 1 < groups.length;
    const runSlice = () => {
      const until = performance.now() + SLICE_MS;
      const first = groups === null;
      groups ??= batch.split('\x1d');  // the first is the empty text before the first group
      while (more()) {
        if (next === events.length) {
          events = groups[++group].split('\x1e');
          const source = events[0];
          const cut = source.indexOf('\x1f');
          channel = JSON.parse(source.slice(0, cut));
          session = JSON.parse(source.slice(cut + 1));
          next = 1;
          continue;
        }
        emitted(channel, session, events[next++]);
        if (performance.now() >= until) break;
      }
      if (first) firstSliceRan();
      if (more()) later(runSlice);
      else done();
    };
    if (batch.length > RUN_AT_ONCE_CHARS) later(runSlice);
    else runSlice();
  }
  // Runs `slice` in a task of its own. The handler lets go of the slice once
  // it runs, so a finished batch is not kept alive until the next one.
  function later(slice) {
    nextSlice.port1.onmessage = () => {
      nextSlice.port1.onmessage = null;
      slice();
    };
    nextSlice.port2.postMessage(null);
  }

  // The page holds at most two batches, the one it runs and the next: it
  // asks for the next as soon as a batch arrives, unless it still runs an
  // earlier one. So the host gathers and sends the next batch while the
  // page runs this one, and a page that is behind still holds the host back.
  let running = false;
  let arrivedEarly = null;
  function arrived(batch) {
    if (running) arrivedEarly = batch;
    else run(batch);
  }
  function run(batch) {
    running = true;
    // The next batch is asked for once this one's first slice has run: a
    // large event has then been handled and let go, so the page never holds
    // two of them, and the first events of a batch wait for nothing.
    deliver(batch, pullEvents, () => {
      running = false;
      if (arrivedEarly === null) return;
      const following = arrivedEarly;
      arrivedEarly = null;
      run(following);
    });
  }

  let lastPull = 0;
  function pullEvents() {
    const request = new XMLHttpRequest();
    request.open('GET', `${eventsUrl}?${++lastPull}`);  // never answered from a cache
    request.onload = () => arrived(request.responseText);
    request.onerror = () => setTimeout(pullEvents, 100);  // the host keeps the events meanwhile
    request.send();
  }
  pullEvents();

  new QWebChannel(qt.webChannelTransport, (channel) => {
    host = channel.objects.bridge;
    host.replied.connect(replied);
    for (const [id, method, args] of queued.splice(0)) host.call(id, method, args);
  });

  const bound = {};
  for (const name of methods) bound[name] = (...args) => call(name, args);
  Object.defineProperty(window, boundName, { value: Object.freeze(bound), enumerable: true });

  const hostEvents = {
    on(channel, listener) {
      if (typeof listener !== 'function') throw new TypeError('listener must be a function');
      if (!listeners.has(channel)) listeners.set(channel, []);
      listeners.get(channel).push(listener);
    },
  };
  Object.defineProperty(window, 'hostEvents', { value: Object.freeze(hostEvents), enumerable: true });
})();
