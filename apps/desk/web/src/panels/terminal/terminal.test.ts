import { describe, expect, it } from 'vitest';
import { binaryBytes, outputBytes, terminalOptions, textBytes } from './terminal';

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
});
