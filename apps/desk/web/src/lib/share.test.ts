import { describe, expect, it } from 'vitest';
import { shareUnchanged } from './share';

const parse = (text: string): unknown => JSON.parse(text);

describe('shareUnchanged', () => {
  it.each<[string, string, string, string[]]>([
    // [case, before, next, paths that must be the very value of the document before]
    ['an equal document is the document before', '{"a":{"b":[1,2]},"c":"x"}', '{"a":{"b":[1,2]},"c":"x"}', ['']],
    ['a changed leaf keeps its siblings', '{"a":{"b":[1,2]},"c":{"d":1},"e":1}', '{"a":{"b":[1,2]},"c":{"d":2},"e":1}', ['a', 'a.b']],
    ['an added key keeps the old parts', '{"a":{"x":1}}', '{"a":{"x":1},"b":2}', ['a']],
    ['keys in another order are a change', '{"a":{"x":1,"y":2}}', '{"a":{"y":2,"x":1}}', []],
    ['a longer list keeps its old items', '{"l":[{"i":1},{"i":2}]}', '{"l":[{"i":1},{"i":2},{"i":3}]}', ['l.0', 'l.1']],
    ['a list and an object are not the same', '{"v":[1]}', '{"v":{"0":1}}', []],
    ['an own __proto__ key stays a plain key', '{"__proto__":{"p":1},"q":1}', '{"__proto__":{"p":1},"q":2}', ['__proto__']],
  ])('%s', (_name, beforeText, nextText, shared) => {
    const before = parse(beforeText);
    const result = shareUnchanged(before, parse(nextText));
    expect(JSON.stringify(result)).toBe(nextText);
    expect(JSON.parse(beforeText)).toEqual(parse(beforeText)); // the document before is untouched
    expect(JSON.stringify(before)).toBe(beforeText);
    const at = (doc: unknown, path: string) =>
      path === '' ? doc : path.split('.').reduce<unknown>((v, k) => (v as Record<string, unknown>)[k], doc);
    for (const path of shared) expect(at(result, path)).toBe(at(before, path));
    if (!shared.includes('')) expect(result).not.toBe(before);
    expect(Object.getPrototypeOf(result)).toBe(Object.getPrototypeOf(before));
  });

  it('takes scalars and documents of other shapes as they come', () => {
    expect(shareUnchanged(null, { a: 1 })).toEqual({ a: 1 });
    expect(shareUnchanged({ a: 1 }, 'text')).toBe('text');
    expect(shareUnchanged(1, 1)).toBe(1);
  });
});
