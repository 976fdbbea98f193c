// Writing to the system clipboard, and the short-lived "copied" mark a copy button shows. The
// web view may offer no clipboard at all, or refuse a write; neither ever throws here.
import { useCallback, useEffect, useRef, useState } from 'react';

export interface ClipboardLike {
  writeText(text: string): Promise<void>;
}

function systemClipboard(): ClipboardLike | null {
  const nav = (globalThis as { navigator?: { clipboard?: unknown } }).navigator;
  const clipboard = nav?.clipboard as Partial<ClipboardLike> | undefined;
  return clipboard && typeof clipboard.writeText === 'function' ? (clipboard as ClipboardLike) : null;
}

// Resolves true once the text is on the clipboard, false when there is none or it refused.
export async function writeClipboard(text: string, clipboard: ClipboardLike | null = systemClipboard()): Promise<boolean> {
  if (!clipboard) return false;
  try {
    await clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

// The mark of the last successful copy: set when the write succeeds, cleared holdMs later (a
// newer copy restarts the wait) or at once when a write is refused.
export class CopyMark<K> {
  private key: K | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private attempt = 0;
  private disposed = false;

  constructor(
    private readonly holdMs: number,
    private readonly onChange: (key: K | null) => void,
    private readonly write: (text: string) => Promise<boolean> = (text) => writeClipboard(text),
  ) {}

  async copy(key: K, text: string): Promise<void> {
    const own = ++this.attempt;
    const ok = await this.write(text);
    // A later copy, or the end of the view, decides the mark instead.
    if (this.disposed || own !== this.attempt) return;
    this.cancelTimer();
    if (!ok) {
      this.set(null);
      return;
    }
    this.set(key);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.set(null);
    }, this.holdMs);
  }

  dispose(): void {
    this.disposed = true;
    this.cancelTimer();
  }

  private set(key: K | null): void {
    if (this.key === key) return;
    this.key = key;
    this.onChange(key);
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

// The key of the item whose copy succeeded last (or null), and the function that copies.
export function useCopyMark<K>(holdMs: number): [K | null, (key: K, text: string) => void] {
  const [marked, setMarked] = useState<K | null>(null);
  const mark = useRef<CopyMark<K> | null>(null);
  useEffect(() => {
    const own = new CopyMark<K>(holdMs, setMarked);
    mark.current = own;
    return () => {
      own.dispose();
      if (mark.current === own) mark.current = null;
    };
  }, [holdMs]);
  const copy = useCallback((key: K, text: string) => void mark.current?.copy(key, text), []);
  return [marked, copy];
}
