// A bounded list, newest first, that is never changed once made. Adding a batch answers a new
// list that shares its storage with the old one, so a batch costs its own items and a few
// dozen references, not the length of the list, and a view that kept the old list still reads
// it whole.

// What a view reads of such a list, newest first; a plain array serves as well.
export interface NewestFirst<T> extends Iterable<T> {
  readonly length: number;
  // The item `index` places back from the newest (0 is the newest); undefined out of range.
  at(index: number): T | undefined;
}

// Items are kept in arrival order in chunks of this many. A chunk is only ever appended to,
// and only by the list that reads up to its end, so every list made from it sees exactly the
// items it had.
const CHUNK_BITS = 7;
const CHUNK = 1 << CHUNK_BITS;
const CHUNK_MASK = CHUNK - 1;

export class SharedQueue<T> implements NewestFirst<T> {
  private constructor(
    // Oldest chunk first.
    private readonly chunks: readonly T[][],
    // Items at the start of the first chunk that were cut from this list.
    private readonly skip: number,
    readonly length: number,
    readonly limit: number,
  ) {}

  static empty<T>(limit: number): SharedQueue<T> {
    return new SharedQueue<T>([], 0, 0, Math.max(0, Math.floor(limit)));
  }

  at(index: number): T | undefined {
    if (!Number.isInteger(index) || index < 0 || index >= this.length) return undefined;
    const place = this.skip + this.length - 1 - index;
    return this.chunks[place >> CHUNK_BITS][place & CHUNK_MASK];
  }

  *[Symbol.iterator](): IterableIterator<T> {
    for (let place = this.skip + this.length - 1; place >= this.skip; place--) yield this.chunks[place >> CHUNK_BITS][place & CHUNK_MASK];
  }

  *oldestFirst(): IterableIterator<T> {
    const end = this.skip + this.length;
    for (let place = this.skip; place < end; place++) yield this.chunks[place >> CHUNK_BITS][place & CHUNK_MASK];
  }

  toArray(): T[] {
    return [...this];
  }

  // The list with `batch` (in arrival order, so its last item is the newest) before this one's
  // items, cut to the limit by dropping the oldest; this list itself stays as it was.
  withNewer(batch: readonly T[]): SharedQueue<T> {
    if (batch.length === 0 || this.limit === 0) return this;
    const chunks = this.chunks.slice();
    let end = this.skip + this.length;
    for (let i = Math.max(0, batch.length - this.limit); i < batch.length; i++) {
      const at = end >> CHUNK_BITS;
      const offset = end & CHUNK_MASK;
      if (at === chunks.length) chunks.push([batch[i]]);
      else {
        let chunk = chunks[at];
        // Another list made from the same one wrote past this list's end: write a copy.
        if (chunk.length !== offset) chunks[at] = chunk = chunk.slice(0, offset);
        chunk.push(batch[i]);
      }
      end += 1;
    }
    const length = Math.min(this.limit, this.length + batch.length);
    let skip = end - length;
    const drop = skip >> CHUNK_BITS;
    skip -= drop << CHUNK_BITS;
    return new SharedQueue(drop > 0 ? chunks.slice(drop) : chunks, skip, length, this.limit);
  }
}
