import { describe, expect, it } from 'vitest';
import { seededRandom } from '../testing/random';
import { SharedQueue } from './queue';

// The plain computation: the batch newest first before the old list, cut to the limit.
const plainNewer = (old: readonly number[], batch: readonly number[], limit: number): number[] => [...batch].reverse().concat(old).slice(0, limit);

// Compared as texts: a deep comparison of lists of thousands takes seconds each.
const text = (items: Iterable<number | undefined>): string => [...items].join(' ');

function expectReads(queue: SharedQueue<number>, plain: readonly number[]): void {
  expect(queue.length).toBe(plain.length);
  expect(text(queue)).toBe(text(plain));
  expect(text(queue.oldestFirst())).toBe(text([...plain].reverse()));
  expect(text(Array.from({ length: plain.length }, (_, i) => queue.at(i)))).toBe(text(plain));
}

describe('SharedQueue against the plain array computation', () => {
  // Limits on either side of the storage's chunk size, and the store's own.
  it.each([
    [1, 1],
    [127, 2],
    [128, 3],
    [129, 4],
    [300, 5],
    [10_000, 6],
  ])('random batches with the limit %i, seed %i', { timeout: 30_000 }, (limit, seed) => {
    const next = seededRandom(seed);
    const shared = [SharedQueue.empty<number>(limit)];
    const plain: number[][] = [[]];
    let n = 0;
    for (let step = 0; step < 120; step++) {
      // Mostly the newest list goes on, as the store's does; now and then an older one is
      // added to again, which must leave every list made from it as it was.
      const from = next() < 0.8 ? shared.length - 1 : Math.floor(next() * shared.length);
      const roll = next();
      const size = roll < 0.1 ? 0 : roll < 0.2 ? limit + Math.floor(next() * 3) : Math.floor(next() * Math.min(400, limit * 2));
      const batch = Array.from({ length: size }, () => ++n);
      shared.push(shared[from].withNewer(batch));
      plain.push(plainNewer(plain[from], batch, limit));
      expectReads(shared[shared.length - 1], plain[plain.length - 1]);
    }
    shared.forEach((queue, i) => expectReads(queue, plain[i]));
  });

  it('an empty batch answers the same list; indexes out of range read nothing', () => {
    const queue = SharedQueue.empty<string>(3).withNewer(['a', 'b']);
    expect(queue.withNewer([])).toBe(queue);
    expect([queue.at(-1), queue.at(2), queue.at(0.5), queue.at(0)]).toEqual([undefined, undefined, undefined, 'b']);
    expect(SharedQueue.empty<string>(0).withNewer(['a']).length).toBe(0);
  });
});
