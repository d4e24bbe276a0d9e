// Installed before any page script: the bound object and the host event
// subscription. Calls made before the host channel is ready wait in a queue.
// The host side answers every call by id; ids carry a per-document nonce, so
// an answer meant for a document that has since reloaded matches nothing.
// Host events do not take the channel: the page pulls them from the host in
// batches of UTF-8 text, and asking for the next batch tells the host the
// last one has been run.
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

  // One batch: events parted by U+001E, each the channel and the session as
  // JSON strings and the event's JSON text, parted by U+001F; in the order
  // the host emitted them, each listener called once per event. A large batch
  // runs in slices of a few milliseconds, so that a burst never holds the page
  // for long: input and drawing get their turn between slices.
  const SLICE_MS = 8;
  const nextSlice = new MessageChannel();  // a task without the timers' clamping
  function deliver(batch, done) {
    const elements = batch.split('\x1e');
    let next = 0;
    const runSlice = () => {
      const until = performance.now() + SLICE_MS;
      while (next < elements.length) {
        const element = elements[next++];
        const first = element.indexOf('\x1f');
        const second = element.indexOf('\x1f', first + 1);
        emitted(JSON.parse(element.slice(0, first)), JSON.parse(element.slice(first + 1, second)), element.slice(second + 1));
        if (performance.now() >= until) break;
      }
      if (next < elements.length) {
        nextSlice.port1.onmessage = runSlice;
        nextSlice.port2.postMessage(null);
      } else {
        done();
      }
    };
    runSlice();
  }

  let lastPull = 0;
  function pullEvents() {
    const request = new XMLHttpRequest();
    request.open('GET', `${eventsUrl}?${++lastPull}`);  // never answered from a cache
    request.onload = () => deliver(request.responseText, pullEvents);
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
