// The link to the chat server through the host's bridge. Each connect attempt
// gets a session id of its own, and events or failures of any other session
// are dropped, so a late answer of an older attempt or of a signed-out
// account never lands. A drop is retried on a doubling delay until a
// snapshot arrives; the last failed attempt's text is told with every drop
// until then, as it stays true across the retries. Every event of the current
// session goes to the model, then to the page with what it changed. It knows
// nothing of the DOM and of what the events mean beyond "state" ending the
// retries.
import { TEXT } from './texts.js';
import { errorText } from './values.js';

const RETRY_BASE_MS = 1000;
const RETRY_MAX_MS = 15000;
const RETRY_MAX_DOUBLINGS = 4;

// The host's errors after which no attempt can succeed, each known by its text
// alone, which is the bridge's contract with the page (it has no error codes),
// and what the page is told of it.
const ENDINGS = [
  [TEXT.signInRequired, (page) => page.signInRequired()],
  [TEXT.accessWithdrawn, (page) => page.accessWithdrawn()],
];

function retryDelay(attempts) {
  return Math.min(RETRY_MAX_MS, RETRY_BASE_MS * 2 ** Math.min(attempts, RETRY_MAX_DOUBLINGS));
}

export class Link {
  // bridge: the host's App object; page: { connecting(), received(event,
  // change, fresh), offline(failure), signInRequired(), accessWithdrawn(),
  // problem(error) }, where `fresh` tells that the event is the first snapshot
  // of a new connection and `failure` is the text of the last failed attempt
  // since the last snapshot, or '' when none failed yet.
  constructor(bridge, model, page) {
    this.bridge = bridge;
    this.model = model;
    this.page = page;
    this.session = '';
    this.reconnect = null;
    this.retry = 0;
    this.fresh = false;
    this.failure = '';
  }

  // Takes the host's events for the page from now on.
  listen(hostEvents) {
    hostEvents.on('zemlor', (id, event) => {
      if (!this.session || id !== this.session) return;
      try {
        this.receive(event);
      } catch (error) {
        this.page.problem(error);
      }
    });
  }

  async connect() {
    const attempt = crypto.randomUUID();
    this.session = attempt;
    this.fresh = true;
    this.page.connecting();
    try {
      await this.bridge.Connect(attempt, this.page.name());
    } catch (error) {
      if (this.session !== attempt) return; // overtaken by a newer attempt or a sign-out
      const text = errorText(error);
      const ending = ENDINGS.find(([known]) => text.includes(known));
      if (ending) {
        ending[1](this.page);
        return;
      }
      if (this.retry === 0) this.page.problem(error);
      this.failure = text;
      this.model.goOffline();
      this.wentOffline();
    }
  }

  async send(command) {
    if (!this.model.online) throw new Error(TEXT.noConnection);
    await this.bridge.Send(this.session, JSON.stringify(command));
  }

  receive(event) {
    const change = this.model.apply(event);
    if (change.offline) this.wentOffline();
    let fresh = false;
    if (change.state) {
      this.retry = 0;
      this.failure = '';
      fresh = this.fresh;
      this.fresh = false;
    }
    this.page.received(event, change, fresh);
  }

  // Tries again at once instead of when the delay is over; nothing while
  // an attempt is under way or the link is up.
  retryNow() {
    if (!this.reconnect) return;
    clearTimeout(this.reconnect);
    this.reconnect = null;
    this.connect();
  }

  // Silences every event and late failure of the current session.
  close() {
    clearTimeout(this.reconnect);
    this.reconnect = null;
    this.session = '';
    this.failure = '';
  }

  wentOffline() {
    this.page.offline(this.failure);
    clearTimeout(this.reconnect);
    this.reconnect = setTimeout(() => {
      this.reconnect = null;
      this.connect();
    }, retryDelay(this.retry));
    this.retry += 1;
  }
}
