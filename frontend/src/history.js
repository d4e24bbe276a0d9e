// The message history. A burst of changes becomes one DOM update on the next
// animation frame: new messages append their nodes, dropped ones lose theirs,
// and the distance from the end is measured once per update, not per message.
// A long burst is drawn over a few frames, newest first. Messages put in
// above the ones shown (an older page) leave the reading position where it
// was; a head line above the messages says how far back they reach.
import { syncChildren } from './lists.js';

// How the next update scrolls: to the end, or to the end only when the view
// is near it just before the update (otherwise the position is kept).
export const SCROLL_END = 'end';
export const SCROLL_FOLLOW = 'follow';

// New nodes built in one frame at most. A burst of more new messages is shown
// newest first: the end at once, the older ones above it over the next few
// frames, so that no frame of the burst is long enough to be felt. A dozen
// rows are about what the history shows in a usual window. The first frame
// of a burst also removes every older node, so it is the longest: with
// twice as many builds it ran past 50 ms on a slow machine.
export const BUILDS_PER_FRAME = 12;

// The newest nodes carry this class, so that the style sheet can always lay
// them out at their real size. A class rather than a positional selector: a
// selector counted from the end makes every insertion or removal restyle all
// the history's nodes, and a burst inserts and removes many.
export const NEAR_END_CLASS = 'near-end';
export const NEAR_END_COUNT = 30;

// A message that goes on from the one before it (build.continues says when)
// carries this class, and the style sheet shows it without its author.
export const CONTINUED_CLASS = 'continued';

export class HistoryView {
  // build: { message(record) -> node, empty() -> node, shows(entry) -> whether
  // the entry is a record to draw, head() -> the text above the messages, or
  // '' for none, continues(previous, record) -> whether the record goes on
  // from the one before it }; followDistance in CSS pixels.
  constructor(container, counter, build, followDistance) {
    this.container = container;
    this.counter = counter;
    this.build = build;
    this.followDistance = followDistance;
    this.messages = [];
    this.nodes = new Map(); // record -> its node while shown
    this.nearEnd = new Set(); // the nodes that carry NEAR_END_CLASS
    this.emptyNode = null;
    // The line before the messages. It is always there, empty or not, so
    // that its text coming and going never moves the messages.
    this.headNode = Object.assign(document.createElement('div'), { className: 'history-head' });
    this.shown = []; // the message nodes in the container, in order
    this.scroll = null;
    this.frame = null;
  }

  // Shows `messages` (the model's list, read when the update runs).
  show(messages, scroll) {
    this.messages = messages;
    if (this.scroll !== SCROLL_END) this.scroll = scroll;
    this.frame ??= requestAnimationFrame(() => this.update());
  }

  update() {
    this.frame = null;
    const { container } = this;
    const scroll = this.scroll;
    this.scroll = null;

    const follow = scroll === SCROLL_END
      || container.scrollHeight - container.scrollTop - container.clientHeight < this.followDistance;

    const records = this.shownRecords();
    const previous = this.nodes;
    this.nodes = new Map();
    // From the newest back: reuse built nodes, and build new ones while the
    // frame's budget lasts; the view shows the tail up to the first record
    // left without a node.
    let budget = BUILDS_PER_FRAME;
    let first = records.length;
    for (; first > 0; first--) {
      const record = records[first - 1];
      let node = previous.get(record);
      if (!node) {
        if (budget === 0) break;
        budget -= 1;
        node = this.build.message(record);
      }
      this.nodes.set(record, node);
    }
    const nodes = records.slice(first).map((record) => this.nodes.get(record));
    // Older nodes that wait for the gap above them to be built are kept.
    for (const record of records.slice(0, first)) {
      const node = previous.get(record);
      if (node) this.nodes.set(record, node);
    }
    if (first > 0) this.frame = requestAnimationFrame(() => this.update());
    // Marked before they go in, so a new node is styled once.
    this.markNearEnd(nodes.slice(-NEAR_END_COUNT));
    const anchor = follow ? null : this.anchorAmong(nodes);
    const anchorTop = anchor?.getBoundingClientRect().top;
    this.shown = nodes.slice();
    this.markContinued(records, first, nodes);
    if (nodes.length === 0) nodes.push(this.emptyNode ??= this.build.empty());
    else nodes.unshift(this.head(first === 0));
    syncChildren(container, nodes);

    const total = String(this.messages.length);
    if (this.counter.textContent !== total) this.counter.textContent = total;
    if (follow) container.scrollTop = container.scrollHeight;
    else if (anchor) container.scrollTop += anchor.getBoundingClientRect().top - anchorTop;
  }

  // The oldest node shown that stays shown: whatever goes in or out above
  // it, it keeps its place on the screen. The browser's own scroll anchoring
  // does not act at the very top, which is where older pages come in.
  anchorAmong(nodes) {
    const staying = new Set(nodes);
    return this.shown.find((node) => staying.has(node)) ?? null;
  }

  // It shows only once every message is drawn: above a part-drawn burst it
  // would seem near the top, and older pages would be asked for too soon.
  head(allDrawn) {
    const text = this.build.head();
    if (this.headNode.textContent !== text) this.headNode.textContent = text;
    if (this.headNode.hidden === allDrawn) this.headNode.hidden = !allDrawn;
    return this.headNode;
  }

  // Moves NEAR_END_CLASS onto exactly `nodes`, touching only the nodes
  // whose mark changes.
  markNearEnd(nodes) {
    const marked = new Set(nodes);
    for (const node of this.nearEnd) {
      if (!marked.has(node)) node.classList.remove(NEAR_END_CLASS);
    }
    for (const node of marked) {
      if (!this.nearEnd.has(node)) node.classList.add(NEAR_END_CLASS);
    }
    this.nearEnd = marked;
  }

  // Sets CONTINUED_CLASS on the nodes of records[first..], each judged
  // against the record before it, shown or not yet; only changes touch a node.
  markContinued(records, first, nodes) {
    nodes.forEach((node, i) => {
      const at = first + i;
      const continued = at > 0 && this.build.continues(records[at - 1], records[at]);
      if (node.classList.contains(CONTINUED_CLASS) !== continued) node.classList.toggle(CONTINUED_CLASS, continued);
    });
  }

  // The records to draw, in order, each once.
  shownRecords() {
    const records = [];
    const seen = new Set();
    for (const record of this.messages) {
      if (!this.build.shows(record) || seen.has(record)) continue;
      seen.add(record);
      records.push(record);
    }
    return records;
  }
}
