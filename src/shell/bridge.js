// Installed before any page script: the bound object and the host event
// subscription. Calls made before the host channel is ready wait in a queue.
// The host side answers every call by id; ids carry a per-document nonce, so
// an answer meant for a document that has since reloaded matches nothing.
// Host events come in batches through a function of their own rather than the
// channel: a batch is one call, and the host sends the next when it returns.
(() => {
  'use strict';
  const boundName = __BOUND_NAME__;
  const methods = __METHODS__;
  const deliverName = __DELIVER_NAME__;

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

  // One batch: [[channel, session, json], ...] in the order the host emitted
  // them; every listener still gets one call per event.
  function deliver(batch) {
    for (const [channel, session, json] of batch) emitted(channel, session, json);
  }
  Object.defineProperty(window, deliverName, { value: deliver });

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
