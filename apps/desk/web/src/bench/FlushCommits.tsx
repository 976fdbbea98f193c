// Marks when the render a store flush caused was committed, and when its effects had run. It
// renders on every flush (the event rate is new with each) and is mounted after the page's root,
// so its effects run after every other effect of the same commit: the time from a flush's start
// to these marks is the page's whole work for that batch, React's render included.
import { useEffect, useLayoutEffect } from 'react';
import { useLiveStore } from '../lib/store';
import { markFlush } from './probe';

export function FlushCommits() {
  useLiveStore((s) => s.eventRate);
  useLayoutEffect(() => markFlush('committedMs'));
  useEffect(() => markFlush('settledMs'));
  return null;
}
