import { describe, expect, it } from 'vitest';
import { binaryBytes, outputBytes, outputBytesOfText, terminalOptions, textBytes } from './terminal';

describe('the widget settings', () => {
  it('takes the tokens trimmed, and the fallbacks for tokens that read empty or blank', () => {
    const set: Record<string, string> = {
      '--qnb-font-mono': ' "Mono A", monospace ',
      '--qnb-color-bg-terminal': '#010203',
      '--qnb-color-text-primary': '   ',
    };
    const options = terminalOptions((name) => set[name] ?? '');
    expect([options.fontFamily, options.theme]).toEqual([
      '"Mono A", monospace',
      { background: '#010203', foreground: '#F2F7F8', cursor: '#22D3EE', selectionBackground: '#1A222C' },
    ]);
    expect(terminalOptions(() => '').fontFamily).toBe('"JetBrains Mono"');
  });
});

describe('the bytes', () => {
  it.each([
    ['plain keys', 'ls\r', [108, 115, 13]],
    ['an accented letter as its two UTF-8 bytes', 'é', [0xc3, 0xa9]],
    ['a character outside the basic plane', '😀', [0xf0, 0x9f, 0x98, 0x80]],
    ['an escape sequence', '\x1b[A', [27, 91, 65]],
  ])('encodes %s', (_name, text, bytes) => {
    expect(textBytes(text)).toEqual(bytes);
  });

  it('passes binary input through byte for byte', () => {
    expect(binaryBytes('\x1b[M \xff!')).toEqual([27, 91, 77, 32, 255, 33]);
  });

  it.each([
    ['a byte array', [104, 0, 255], [104, 0, 255]],
    ['an empty array', [], []],
    ['a value above a byte', [104, 256], null],
    ['a fraction', [1.5], null],
    ['text', 'hi', null],
    ['null', null, null],
  ])('writes %s as %j', (_name, message, expected) => {
    const bytes = outputBytes(message);
    expect(bytes === null ? null : Array.from(bytes)).toEqual(expected);
  });

  // The text form is read without JSON.parse when it is a plain byte array; whatever else it
  // holds must come out exactly as JSON.parse followed by the array check would have it.
  it.each([
    ['a byte array', '[104,0,255]', [104, 0, 255]],
    ['one byte', '[7]', [7]],
    ['an empty array', '[]', []],
    ['blanks between the numbers', '[ 1, 2 ]', [1, 2]],
    ['a value above a byte', '[104,256]', null],
    ['a four-digit value', '[1000]', null],
    ['a leading zero', '[01]', null],
    ['zero after a comma', '[1,0]', [1, 0]],
    ['a fraction', '[1.5]', null],
    ['a negative number', '[-1]', null],
    ['a trailing comma', '[1,]', null],
    ['two commas', '[1,,2]', null],
    ['a leading comma', '[,1]', null],
    ['text', '"hi"', null],
    ['not JSON', '[1,2', null],
    ['nothing', '', null],
  ])('reads the text of %s as %j', (_name, text, expected) => {
    const bytes = outputBytesOfText(text);
    expect(bytes === null ? null : Array.from(bytes)).toEqual(expected);
  });

  it('reads a full chunk of every byte value', () => {
    const bytes = Array.from({ length: 4096 }, (_, i) => (i * 7) % 256);
    expect(Array.from(outputBytesOfText(JSON.stringify(bytes)) ?? [])).toEqual(bytes);
  });
});
