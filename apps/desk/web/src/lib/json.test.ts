import { describe, expect, it } from 'vitest';
import { anyTrue, firstNumber, firstText, numberAt, textAt, valueAt } from './json';

const doc = {
  detail: { task_id: '  T-9 ', count: 3, flag: true },
  rows: [{ name: 'first' }, 'second'],
  numeric_text: '42',
  text_true: 'true',
  blank: '   ',
  nothing: null,
  infinite: 1e400,
};

describe('valueAt', () => {
  it.each([
    ['an empty path gives the value itself', [], doc],
    ['a nested key', ['detail', 'count'], 3],
    ['an array index as a number', ['rows', 0, 'name'], 'first'],
    ['an array index as text', ['rows', '1'], 'second'],
    ['a key under a text is missing', ['numeric_text', 'length'], undefined],
    ['a key under null is missing', ['nothing', 'x'], undefined],
    ['a missing key', ['detail', 'absent'], undefined],
    ['an inherited name is not a key of the document', ['constructor'], undefined],
    ['__proto__ is not a key of the document', ['__proto__'], undefined],
  ])('%s', (_name, path, expected) => {
    expect(valueAt(doc, path)).toBe(expected);
  });

  it('walks nothing through a value that is not an object', () => {
    expect(valueAt('text', [0])).toBeUndefined();
    expect(valueAt(null, ['a'])).toBeUndefined();
  });
});

describe('typed getters count a value of the wrong type as missing', () => {
  it.each([
    ['textAt trims a text', textAt(doc, ['detail', 'task_id']), 'T-9'],
    ['textAt of a blank text', textAt(doc, ['blank']), null],
    ['textAt of a number', textAt(doc, ['detail', 'count']), null],
    ['numberAt of a number', numberAt(doc, ['detail', 'count']), 3],
    ['numberAt of a numeric text', numberAt(doc, ['numeric_text']), null],
    ['numberAt of an infinite number', numberAt(doc, ['infinite']), null],
    ['firstText skips paths that give nothing', firstText(doc, [['blank'], ['detail', 'count'], ['rows', 1]]), 'second'],
    ['firstText with no match', firstText(doc, [['blank'], ['nothing']]), null],
    ['firstNumber skips a numeric text', firstNumber(doc, [['numeric_text'], ['detail', 'count']]), 3],
    ['firstNumber with no match', firstNumber(doc, [['absent']]), null],
    ['anyTrue finds an exact true', anyTrue(doc, [['text_true'], ['detail', 'flag']]), true],
    ['anyTrue does not take the text "true"', anyTrue(doc, [['text_true'], ['nothing']]), false],
  ])('%s', (_name, actual, expected) => {
    expect(actual).toBe(expected);
  });
});
