// Lists that follow the model without being rebuilt: rows whose records did
// not change keep their nodes, and the container is patched in place.

// Makes `container`'s children exactly `nodes`, in order, moving or inserting
// only what is out of place, so unchanged rows are never detached.
export function syncChildren(container, nodes) {
  const keep = new Set(nodes);
  for (const child of [...container.childNodes]) {
    if (!keep.has(child)) child.remove();
  }
  let cursor = container.firstChild;
  for (const node of nodes) {
    if (node === cursor) cursor = cursor.nextSibling;
    else container.insertBefore(node, cursor);
  }
}

// One container of rows keyed by everything a row shows: a row is built anew
// only when its key is new. Equal keys (identical records) get a row each.
export class KeyedList {
  constructor(container) {
    this.container = container;
    this.rows = new Map(); // key -> rows with that key, in order
  }

  // Shows one row per item, or the single `empty()` node when there are none.
  // Returns the rows, one per item in the same order.
  update(items, keyOf, build, empty) {
    const previous = this.rows;
    this.rows = new Map();
    const nodes = items.map((item) => {
      const key = keyOf(item);
      const node = previous.get(key)?.shift() ?? build(item);
      const same = this.rows.get(key);
      if (same) same.push(node);
      else this.rows.set(key, [node]);
      return node;
    });
    if (nodes.length === 0 && empty) {
      const placeholder = previous.get(EMPTY)?.[0] ?? empty();
      this.rows.set(EMPTY, [placeholder]);
      nodes.push(placeholder);
    }
    const rows = nodes.slice(0, items.length);
    syncChildren(this.container, nodes);
    return rows;
  }
}

const EMPTY = Symbol('empty');
