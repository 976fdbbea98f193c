// Maps from task id that are never changed once made. A change answers a new map that shares
// with the old one everything the change did not touch, so a batch of pushed events costs what
// it touches, not the size of the map, and a view that kept the old map still reads it whole.

// What a view reads of such a map; a plain Map serves as well.
export interface KeyedView<V> extends Iterable<[string, V]> {
  readonly size: number;
  get(key: string): V | undefined;
  has(key: string): boolean;
  keys(): Iterable<string>;
}

const BITS = 5;
const MASK = (1 << BITS) - 1;

// A string hash with its bits mixed, so keys that differ in their last character (T-1, T-2)
// spread over the first levels of the trie instead of sharing a long path.
function hashOf(key: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < key.length; i++) h = Math.imul(h ^ key.charCodeAt(i), 0x01000193);
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b);
  h ^= h >>> 13;
  return h >>> 0;
}

function popcount(x: number): number {
  x -= (x >>> 1) & 0x55555555;
  x = (x & 0x33333333) + ((x >>> 2) & 0x33333333);
  return (Math.imul((x + (x >>> 4)) & 0x0f0f0f0f, 0x01010101) >>> 24) & 0xff;
}

class Leaf<V> {
  constructor(
    readonly hash: number,
    readonly key: string,
    readonly value: V,
  ) {}
}

// Keys whose whole hashes are equal.
class Collision<V> {
  constructor(
    readonly hash: number,
    readonly leaves: readonly Leaf<V>[],
  ) {}
}

// One level of the trie: a bit per occupied slot, and the occupied slots in bit order.
class Branch<V> {
  constructor(
    readonly bitmap: number,
    readonly slots: readonly Slot<V>[],
  ) {}
}

type Slot<V> = Branch<V> | Leaf<V> | Collision<V>;

function find<V>(root: Branch<V>, hash: number, key: string): Leaf<V> | undefined {
  let node: Slot<V> = root;
  for (let shift = 0; ; shift += BITS) {
    if (node instanceof Leaf) return node.key === key ? node : undefined;
    if (node instanceof Collision) return node.leaves.find((leaf) => leaf.key === key);
    const bit = 1 << ((hash >>> shift) & MASK);
    if ((node.bitmap & bit) === 0) return undefined;
    node = node.slots[popcount(node.bitmap & (bit - 1))];
  }
}

// Two slots whose hashes differ (or are equal: a collision) under one new branch at `shift`.
function join<V>(a: Leaf<V> | Collision<V>, b: Leaf<V>, shift: number): Slot<V> {
  if (a.hash === b.hash) return new Collision(a.hash, a instanceof Leaf ? [a, b] : [...a.leaves, b]);
  const ia = (a.hash >>> shift) & MASK;
  const ib = (b.hash >>> shift) & MASK;
  if (ia === ib) return new Branch(1 << ia, [join(a, b, shift + BITS)]);
  return new Branch((1 << ia) | (1 << ib), ia < ib ? [a, b] : [b, a]);
}

// The branch with `leaf` set, copying only the path to it.
function assoc<V>(node: Branch<V>, leaf: Leaf<V>, shift: number): Branch<V> {
  const bit = 1 << ((leaf.hash >>> shift) & MASK);
  const index = popcount(node.bitmap & (bit - 1));
  const slots = node.slots.slice();
  if ((node.bitmap & bit) === 0) {
    slots.splice(index, 0, leaf);
    return new Branch(node.bitmap | bit, slots);
  }
  const old = slots[index];
  if (old instanceof Branch) slots[index] = assoc(old, leaf, shift + BITS);
  else if (old instanceof Leaf && old.key === leaf.key) slots[index] = leaf;
  else if (old instanceof Collision && old.hash === leaf.hash) {
    const at = old.leaves.findIndex((l) => l.key === leaf.key);
    slots[index] = new Collision(old.hash, at < 0 ? [...old.leaves, leaf] : old.leaves.map((l, i) => (i === at ? leaf : l)));
  } else slots[index] = join(old, leaf, shift + BITS);
  return new Branch(node.bitmap, slots);
}

// Past this many journal entries the oldest half is let go; a reader asking about changes from
// before then is told to read the whole map.
const JOURNAL_LIMIT = 1 << 15;

// What the maps made one from another share: the keys in first-seen order, and a journal of the
// keys each change set, both only ever appended to by the newest map. Positions in the journal
// count from the start of the line, so they stay valid when its head is let go.
class Line {
  order: string[] = [];
  journal: string[] = [];
  journalStart = 0;
  end = 0;
}

// A hash trie of 32-way branches: a change copies the branches on the path to each key it sets
// (a few dozen slots each), whatever the size of the map.
export class SharedMap<V> implements KeyedView<V> {
  private constructor(
    private readonly root: Branch<V>,
    private readonly line: Line,
    // This map's place in its line's journal: the changes up to here made it.
    private readonly at: number,
    readonly size: number,
  ) {}

  static empty<V>(): SharedMap<V> {
    return new SharedMap<V>(new Branch<V>(0, []), new Line(), 0, 0);
  }

  get(key: string): V | undefined {
    return find(this.root, hashOf(key), key)?.value;
  }

  has(key: string): boolean {
    return find(this.root, hashOf(key), key) !== undefined;
  }

  *keys(): IterableIterator<string> {
    for (let i = 0; i < this.size; i++) yield this.line.order[i];
  }

  *[Symbol.iterator](): IterableIterator<[string, V]> {
    for (let i = 0; i < this.size; i++) {
      const key = this.line.order[i];
      yield [key, this.get(key) as V];
    }
  }

  // The map with every entry of `changes` set; this map itself stays as it was.
  withChanges(changes: ReadonlyMap<string, V>): SharedMap<V> {
    if (changes.size === 0) return this;
    let line = this.line;
    if (this.at !== line.end) {
      // A change to a map that is not the newest of its line starts a line of its own.
      line = new Line();
      line.order = this.line.order.slice(0, this.size);
      line.journalStart = line.end = this.at;
    }
    let root = this.root;
    let size = this.size;
    for (const [key, value] of changes) {
      const hash = hashOf(key);
      if (find(root, hash, key) === undefined) {
        line.order.push(key);
        size += 1;
      }
      root = assoc(root, new Leaf(hash, key, value), 0);
      line.journal.push(key);
    }
    line.end = line.journalStart + line.journal.length;
    if (line.journal.length > JOURNAL_LIMIT) {
      const drop = line.journal.length >> 1;
      line.journal = line.journal.slice(drop);
      line.journalStart += drop;
    }
    return new SharedMap(root, line, line.end, size);
  }

  // The keys set by the changes that led from `older` to this map (a key may come more than
  // once), or null when that cannot be told: this map was not made from `older` through newest
  // maps of one line, or those changes are no longer on record.
  changedSince(older: SharedMap<V>): readonly string[] | null {
    const line = this.line;
    if (older.line !== line || older.at > this.at || older.at < line.journalStart) return null;
    return line.journal.slice(older.at - line.journalStart, this.at - line.journalStart);
  }
}

// Whether a value is a map a view can read: one of these or a plain Map.
export function isKeyedView<V>(value: unknown): value is KeyedView<V> {
  return value instanceof SharedMap || value instanceof Map;
}
