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

const BUCKET_BITS = 6;
const BUCKETS = 1 << BUCKET_BITS;

function bucketOf(key: string): number {
  let hash = 0;
  for (let i = 0; i < key.length; i++) hash = (Math.imul(hash, 31) + key.charCodeAt(i)) | 0;
  return hash & (BUCKETS - 1);
}

// Entries live in buckets chosen by a hash of their key; a change copies only the buckets it
// touches. The keys in first-seen order live in one list that only ever grows: every map reads
// the first `size` of them, so maps made one from another share it, and only a change made to
// a map that is not the newest copies it.
export class SharedMap<V> implements KeyedView<V> {
  private constructor(
    private readonly buckets: readonly (ReadonlyMap<string, V> | undefined)[],
    private readonly order: string[],
    readonly size: number,
  ) {}

  static empty<V>(): SharedMap<V> {
    return new SharedMap<V>(new Array(BUCKETS).fill(undefined), [], 0);
  }

  get(key: string): V | undefined {
    return this.buckets[bucketOf(key)]?.get(key);
  }

  has(key: string): boolean {
    return this.buckets[bucketOf(key)]?.has(key) ?? false;
  }

  *keys(): IterableIterator<string> {
    for (let i = 0; i < this.size; i++) yield this.order[i];
  }

  *[Symbol.iterator](): IterableIterator<[string, V]> {
    for (let i = 0; i < this.size; i++) {
      const key = this.order[i];
      yield [key, this.get(key) as V];
    }
  }

  // The map with every entry of `changes` set; this map itself stays as it was.
  withChanges(changes: ReadonlyMap<string, V>): SharedMap<V> {
    if (changes.size === 0) return this;
    const buckets = [...this.buckets];
    const copied = new Set<number>();
    let order = this.order;
    let size = this.size;
    for (const [key, value] of changes) {
      const index = bucketOf(key);
      let bucket = buckets[index] as Map<string, V> | undefined;
      if (!copied.has(index)) {
        bucket = new Map(bucket);
        buckets[index] = bucket;
        copied.add(index);
      }
      if (!bucket!.has(key)) {
        if (order.length !== size) order = order.slice(0, size);
        order.push(key);
        size += 1;
      }
      bucket!.set(key, value);
    }
    return new SharedMap(buckets, order, size);
  }
}

// Whether a value is a map a view can read: one of these or a plain Map.
export function isKeyedView<V>(value: unknown): value is KeyedView<V> {
  return value instanceof SharedMap || value instanceof Map;
}
