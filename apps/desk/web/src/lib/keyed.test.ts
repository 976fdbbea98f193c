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
});
