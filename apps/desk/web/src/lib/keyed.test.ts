import { describe, expect, it } from 'vitest';
import { SharedMap } from './keyed';

// Steps are applied to the map made by an earlier step (by index), so old maps get changed
// again: the shared key list must not leak a newer map's keys into an older one.
type Step = { from: number; set: [string, number][] };

describe('SharedMap against a plain Map', () => {
  const keys = (n: number) => Array.from({ length: n }, (_, i) => `T-${i}`);
  it.each<[string, Step[]]>([
    ['new keys keep first-seen order', [{ from: 0, set: [['b', 1], ['a', 2]] }, { from: 1, set: [['c', 3], ['a', 4]] }]],
    ['a key set twice in one batch', [{ from: 0, set: [['x', 1], ['x', 2], ['y', 3]] }]],
    ['a change of an older map branches', [{ from: 0, set: [['a', 1]] }, { from: 1, set: [['b', 2]] }, { from: 1, set: [['c', 3]] }, { from: 3, set: [['d', 4]] }]],
    ['more keys than buckets', [{ from: 0, set: keys(300).map((k, i) => [k, i]) }, { from: 1, set: [['T-7', -1], ['new', 9]] }]],
    ['odd keys', [{ from: 0, set: [['__proto__', 1], ['', 2], ['constructor', 3], ['ünï', 4]] }]],
    // Pairs of keys whose whole hashes are equal, set, replaced and joined by a third key.
    ['keys with equal hashes', [{ from: 0, set: [['T-369108', 1], ['T-1668000', 2], ['T-369109', 3]] }, { from: 1, set: [['T-1668000', 4], ['T-1668001', 5], ['T-369108', 6]] }]],
    ['thousands of keys', [{ from: 0, set: keys(2000).map((k, i) => [k, i]) }, { from: 1, set: keys(40).map((k, i) => [k, -i]) }]],
  ])('%s', (_name, steps) => {
    const shared = [SharedMap.empty<number>()];
    const plain = [new Map<string, number>()];
    for (const step of steps) {
      const model = new Map(plain[step.from]);
      for (const [k, v] of step.set) model.set(k, v);
      plain.push(model);
      shared.push(shared[step.from].withChanges(new Map(step.set)));
    }
    // Every map made along the way still reads as it did when it was made.
    shared.forEach((map, i) => {
      expect([...map]).toEqual([...plain[i]]);
      expect([...map.keys()]).toEqual([...plain[i].keys()]);
      expect(map.size).toBe(plain[i].size);
      for (const [k, v] of plain[i]) expect([map.has(k), map.get(k)]).toEqual([true, v]);
      expect(map.has('missing')).toBe(false);
    });
  });

  it('an empty change answers the same map', () => {
    const map = SharedMap.empty<number>().withChanges(new Map([['a', 1]]));
    expect(map.withChanges(new Map())).toBe(map);
  });

  it('tells the keys set since an older map of its own line, and null for any other map', () => {
    const a = SharedMap.empty<number>();
    const b = a.withChanges(new Map([['x', 1], ['y', 2]]));
    const c = b.withChanges(new Map([['y', 3]]));
    const d = c.withChanges(new Map([['z', 4]]));
    expect(d.changedSince(a)).toEqual(['x', 'y', 'y', 'z']);
    expect(d.changedSince(c)).toEqual(['z']);
    expect(d.changedSince(d)).toEqual([]);
    // Not made from it: newer, from another line, or branched off an older map.
    expect(c.changedSince(d)).toBeNull();
    expect(d.changedSince(SharedMap.empty<number>())).toBeNull();
    const branch = b.withChanges(new Map([['w', 5]]));
    // A branch starts a line of its own, so even the map it was made from reads as unknown.
    expect(branch.changedSince(b)).toBeNull();
    expect(branch.changedSince(c)).toBeNull();
    expect(branch.withChanges(new Map([['v', 6]])).changedSince(branch)).toEqual(['v']);
    expect(d.changedSince(branch)).toBeNull();
  });

  it('lets go of old changes: a map from before them reads as not on record', () => {
    const first = SharedMap.empty<number>().withChanges(new Map([['a', 0]]));
    let map = first;
    for (let i = 0; i < 40_000; i++) map = map.withChanges(new Map([[`k${i % 7}`, i]]));
    expect(map.changedSince(first)).toBeNull();
    const recent = map;
    map = map.withChanges(new Map([['k1', -1]]));
    expect(map.changedSince(recent)).toEqual(['k1']);
    expect([...first]).toEqual([['a', 0]]);
    expect(map.size).toBe(8);
  });
});
