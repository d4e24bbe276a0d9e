// The message history. A burst of changes becomes one DOM update on the next
// animation frame: new messages append their nodes, dropped ones lose theirs,
// and the distance from the end is measured once per update, not per message.
import { syncChildren } from './lists.js';

// How the next update scrolls: to the end, or to the end only when the view
// is near it just before the update (otherwise the position is kept).
export const SCROLL_END = 'end';
export const SCROLL_FOLLOW = 'follow';

export class HistoryView {
  // build: { message(record) -> node, empty() -> node, shows(entry) -> whether
  // the entry is a record to draw }; followDistance in CSS pixels.
  constructor(container, counter, build, followDistance) {
    this.container = container;
    this.counter = counter;
    this.build = build;
    this.followDistance = followDistance;
    this.messages = [];
    this.nodes = new Map(); // record -> its node while shown
    this.emptyNode = null;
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

    const position = container.scrollTop;
    const follow = scroll === SCROLL_END
      || container.scrollHeight - position - container.clientHeight < this.followDistance;

    const previous = this.nodes;
    this.nodes = new Map();
    const nodes = [];
    for (const record of this.messages) {
      if (!this.build.shows(record) || this.nodes.has(record)) continue;
      const node = previous.get(record) ?? this.build.message(record);
      this.nodes.set(record, node);
      nodes.push(node);
    }
    if (nodes.length === 0) nodes.push(this.emptyNode ??= this.build.empty());
    syncChildren(container, nodes);

    const total = String(this.messages.length);
    if (this.counter.textContent !== total) this.counter.textContent = total;
    container.scrollTop = follow ? container.scrollHeight : position;
  }
}
