import { describe, expect, it } from 'vitest';
import {
  binaryBytes,
  coalescingWriter,
  outputAcknowledger,
  outputBytes,
  outputBytesOfText,
  terminalOptions,
  textBytes,
} from './terminal';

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

describe('the writes into the widget', () => {
  // A widget stand-in that keeps each write's bytes and its "parsed" callback for the test to run.
  function widget(maxJoined?: number) {
    const writes: number[][] = [];
    const parsed: (() => void)[] = [];
    const show = coalescingWriter((data, done) => {
      writes.push(Array.from(data));
      parsed.push(done);
    }, maxJoined);
    return { show, writes, parse: () => parsed.shift()?.() };
  }
  const bytes = (...values: number[]) => Uint8Array.from(values);

  it('writes at once while the widget is idle, and joins what arrives while it parses, in order', () => {
    const w = widget();
    w.show(bytes(1));
    expect(w.writes).toEqual([[1]]);
    w.show(bytes(2, 3));
    w.show(bytes());
    w.show(bytes(4));
    expect(w.writes).toEqual([[1]]);
    w.parse();
    expect(w.writes).toEqual([[1], [2, 3, 4]]);
    w.parse();
    w.show(bytes(5));
    expect(w.writes).toEqual([[1], [2, 3, 4], [5]]);
  });

  it('passes a single waiting chunk through whole and skips empty ones while idle', () => {
    const w = widget();
    w.show(bytes());
    expect(w.writes).toEqual([]);
    w.show(bytes(1));
    w.show(bytes(2));
    w.parse();
    w.parse();
    w.show(bytes(3));
    expect(w.writes).toEqual([[1], [2], [3]]);
  });

  it('joins no more than the limit into one write and keeps the rest for the next', () => {
    const w = widget(4);
    w.show(bytes(0));
    for (const part of [bytes(1, 2), bytes(3), bytes(4), bytes(5, 6, 7, 8, 9)]) w.show(part);
    w.parse();
    w.parse();
    w.parse();
    expect(w.writes).toEqual([[0], [1, 2, 3, 4], [5, 6, 7, 8, 9]]);
  });
});

describe('the acknowledgments of output', () => {
  it('tells the count each time another step has been written, and not again what input carried', () => {
    const sent: number[] = [];
    const ack = outputAcknowledger((total) => sent.push(total), 10);
    for (const n of [4, 4, 1]) ack.wrote(n);
    expect(sent).toEqual([]);
    ack.wrote(1);
    ack.wrote(25);
    expect(sent).toEqual([10, 35]);
    ack.wrote(3);
    expect(ack.written()).toBe(38);
    // Typed input carried 38 along: the next step is counted from there.
    ack.told(38);
    ack.wrote(9);
    expect(sent).toEqual([10, 35]);
    ack.wrote(1);
    expect(sent).toEqual([10, 35, 48]);
    // An older count changes nothing.
    ack.told(20);
    ack.wrote(9);
    expect(sent).toEqual([10, 35, 48]);
  });

  // The back end as the page sees it: it sends chunks while less than its window is in flight,
  // and the acknowledgments reach it as the widget parses. A widget that parses slowly then
  // holds the flood at the window, never more, and nothing is lost or stalls for good.
  it.each([
    ['one write parsed per round', 1],
    ['a write parsed every third round', 3],
  ])('holds a flood at the window with %s', (_name, every) => {
    const WINDOW = 64;
    const CHUNK = 8;
    const TOTAL = 1000;
    let produced = 0;
    let acked = 0;
    let largestBacklog = 0;
    const received: number[] = [];
    const parsed: (() => void)[] = [];
    const ack = outputAcknowledger((total) => {
      acked = total;
    }, 16);
    const show = coalescingWriter((data, done) => {
      parsed.push(() => {
        received.push(...data);
        ack.wrote(data.length);
        done();
      });
    }, 24);
    for (let round = 0; round < 10000 && received.length < TOTAL; round++) {
      while (produced < TOTAL && produced - acked < WINDOW) {
        const n = Math.min(CHUNK, TOTAL - produced);
        show(Uint8Array.from({ length: n }, (_, i) => (produced + i) % 256));
        produced += n;
      }
      // What the page holds and has not drawn yet.
      largestBacklog = Math.max(largestBacklog, produced - received.length);
      if (round % every === 0) parsed.shift()?.();
    }
    expect(received).toEqual(Array.from({ length: TOTAL }, (_, i) => i % 256));
    expect(largestBacklog).toBeLessThanOrEqual(WINDOW + CHUNK - 1);
  });
});
