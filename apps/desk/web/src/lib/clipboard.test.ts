import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CopyMark, writeClipboard, type ClipboardLike } from './clipboard';

describe('writeClipboard never throws', () => {
  it.each<[string, ClipboardLike | null, boolean]>([
    ['no clipboard', null, false],
    ['a write that succeeds', { writeText: () => Promise.resolve() }, true],
    ['a write that is refused', { writeText: () => Promise.reject(new Error('NotAllowedError')) }, false],
    [
      'a write that throws before it answers',
      {
        writeText: () => {
          throw new Error('not in a secure context');
        },
      },
      false,
    ],
  ])('%s', async (_name, clipboard, ok) => {
    await expect(writeClipboard('quarnel logs C11', clipboard)).resolves.toBe(ok);
  });

  it('uses the page clipboard when there is one, and answers false without one', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    await expect(writeClipboard('quarnel logs C11')).resolves.toBe(true);
    expect(writeText).toHaveBeenCalledWith('quarnel logs C11');
    vi.stubGlobal('navigator', {});
    await expect(writeClipboard('x')).resolves.toBe(false);
    vi.unstubAllGlobals();
  });
});

describe('the copied mark', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function mark(answers: boolean[]) {
    const seen: (string | null)[] = [];
    const pending: ((ok: boolean) => void)[] = [];
    const copyMark = new CopyMark<string>(1_200, (key) => seen.push(key), () => {
      const answer = answers.shift();
      return answer === undefined ? new Promise<boolean>((ok) => pending.push(ok)) : Promise.resolve(answer);
    });
    return { copyMark, seen, pending };
  }

  it('holds for 1200 ms after a successful copy, and a newer copy restarts the wait', async () => {
    const { copyMark, seen } = mark([true, true]);
    await copyMark.copy('C11', 'quarnel logs C11');
    expect(seen).toEqual(['C11']);
    await vi.advanceTimersByTimeAsync(1_000);
    await copyMark.copy('C12', 'quarnel logs C12');
    await vi.advanceTimersByTimeAsync(1_199);
    expect(seen).toEqual(['C11', 'C12']);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen).toEqual(['C11', 'C12', null]);
  });

  it('a refused copy clears the mark at once', async () => {
    const { copyMark, seen } = mark([true, false]);
    await copyMark.copy('C11', 'quarnel logs C11');
    await copyMark.copy('C12', 'quarnel logs C12');
    expect(seen).toEqual(['C11', null]);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(seen).toEqual(['C11', null]);
  });

  it('an answer that arrives after a newer copy or after the view ended is dropped', async () => {
    const { copyMark, seen, pending } = mark([]);
    const first = copyMark.copy('C11', 'a');
    const second = copyMark.copy('C12', 'b');
    pending[1](true);
    await second;
    pending[0](true);
    await first;
    expect(seen).toEqual(['C12']);
    const third = copyMark.copy('C13', 'c');
    copyMark.dispose();
    pending[2](true);
    await third;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(seen).toEqual(['C12']);
  });
});
