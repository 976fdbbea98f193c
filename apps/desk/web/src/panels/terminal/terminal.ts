// The terminal widget's settings and the byte form its input and output travel in.
import type { ITerminalOptions } from '@xterm/xterm';

// Reads one design token; an empty text means the token is not set.
export type TokenReader = (name: string) => string;

export function rootTokens(): TokenReader {
  const style = getComputedStyle(document.documentElement);
  return (name) => style.getPropertyValue(name);
}

// The colours and font come from the design tokens once, when the widget is made; a token that
// reads empty falls back to the widget's own default.
export function terminalOptions(token: TokenReader): ITerminalOptions {
  const read = (name: string, fallback: string): string => token(name).trim() || fallback;
  return {
    // The shell's own terminal settings decide what a line feed does.
    convertEol: false,
    cursorBlink: true,
    fontSize: 12,
    fontFamily: read('--qnb-font-mono', '"JetBrains Mono"'),
    theme: {
      background: read('--qnb-color-bg-terminal', '#06080B'),
      foreground: read('--qnb-color-text-primary', '#F2F7F8'),
      cursor: read('--qnb-color-accent-cyan', '#22D3EE'),
      selectionBackground: read('--qnb-color-surface-raised', '#1A222C'),
    },
  };
}

const encoder = new TextEncoder();

// Typed text goes to the shell as its UTF-8 bytes.
export function textBytes(text: string): number[] {
  return Array.from(encoder.encode(text));
}

// The widget reports some input (old-style mouse reports) as a string of single bytes.
export function binaryBytes(data: string): number[] {
  return Array.from(data, (ch) => ch.charCodeAt(0) & 0xff);
}

// One output message as the bytes to write, or null for a message that is not a byte array.
export function outputBytes(message: unknown): Uint8Array | null {
  if (!Array.isArray(message)) return null;
  if (!message.every((b) => typeof b === 'number' && Number.isInteger(b) && b >= 0 && b <= 255)) return null;
  return Uint8Array.from(message as number[]);
}

// One output message's JSON text as the bytes to write, or null for a message that is not a
// byte array. The shell's output arrives as arrays of up to 4096 numbers, hundreds a second
// while a program prints; reading the digits straight into bytes takes a fraction of the time
// of building the array of numbers first. Text in any other form (blanks, leading zeros, a
// value out of range) is read as JSON and judged by outputBytes.
export function outputBytesOfText(text: string): Uint8Array | null {
  const n = text.length;
  if (n >= 2 && text.charCodeAt(0) === 0x5b && text.charCodeAt(n - 1) === 0x5d) {
    const out = new Uint8Array(n >> 1);
    let count = 0;
    let value = -1;
    let digits = 0;
    let i = 1;
    for (; i < n - 1; i++) {
      const c = text.charCodeAt(i);
      if (c >= 0x30 && c <= 0x39) {
        if (digits > 0 && value === 0) break;
        value = digits === 0 ? c - 0x30 : value * 10 + (c - 0x30);
        if (++digits > 3 || value > 255) break;
      } else if (c === 0x2c && digits > 0) {
        out[count++] = value;
        digits = 0;
      } else {
        break;
      }
    }
    if (i === n - 1 && digits > 0) {
      out[count++] = value;
      return out.subarray(0, count);
    }
    if (n === 2) return out.subarray(0, 0);
  }
  try {
    return outputBytes(JSON.parse(text));
  } catch {
    return null;
  }
}

// The most one joined write holds: the widget parses a write whole before it paints or takes a
// key, so a flood of output is handed over in pieces it parses in a few frames' time.
export const MAX_JOINED_WRITE = 256 * 1024;

// Hands the shell's output to the widget one write at a time: bytes that arrive while the widget
// is still parsing an earlier write are joined (up to MAX_JOINED_WRITE) and go in together once
// it is done. A program that prints fast sends hundreds of small chunks a second, and the widget
// paints far less often when it is given fewer, larger writes; a lone keystroke's echo still goes
// in at once. Nothing is dropped: what does not fit waits for the next write.
export function coalescingWriter(
  write: (data: Uint8Array, parsed: () => void) => void,
  maxJoined: number = MAX_JOINED_WRITE,
): (bytes: Uint8Array) => void {
  let busy = false;
  const pending: Uint8Array[] = [];
  const next = () => {
    if (pending.length === 0) {
      busy = false;
      return;
    }
    let count = 1;
    let size = pending[0].length;
    while (count < pending.length && size + pending[count].length <= maxJoined) size += pending[count++].length;
    const parts = pending.splice(0, count);
    let joined = parts[0];
    if (count > 1) {
      joined = new Uint8Array(size);
      let at = 0;
      for (const part of parts) {
        joined.set(part, at);
        at += part.length;
      }
    }
    write(joined, next);
  };
  return (bytes) => {
    if (bytes.length === 0) return;
    if (busy) {
      pending.push(bytes);
      return;
    }
    busy = true;
    write(bytes, next);
  };
}

export function unavailableNotice(text: string): string {
  return `\r\n\x1b[31m[terminal unavailable: ${text}]\x1b[0m\r\n`;
}

// The back end holds at most its window of output (2 MiB) sent and not yet acknowledged, and
// stops reading the shell's terminal while it is full: the program that prints then waits, and
// the page is never handed more than it has drawn plus that window. The page acknowledges in
// steps well below the window, so the output keeps flowing while earlier steps travel back.
export const ACK_STEP = 64 * 1024;

// Counts the output bytes the widget has written and tells the back end, through `send`, each
// time another `step` of them has been written. `written()` is the count so far, which the page
// also hands along with typed input.
export function outputAcknowledger(
  send: (total: number) => void,
  step: number = ACK_STEP,
): { wrote: (bytes: number) => void; written: () => number; told: (total: number) => void } {
  let total = 0;
  let sent = 0;
  return {
    wrote(bytes) {
      total += bytes;
      if (total - sent >= step) {
        sent = total;
        send(total);
      }
    },
    written: () => total,
    // A count that reached the back end some other way (with input) need not be sent again.
    told(count) {
      if (count > sent) sent = count;
    },
  };
}
