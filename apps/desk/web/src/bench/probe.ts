// Instruments read by the interface benchmark through the window's automation. Only a page built
// with QUARNEL_BENCH=1 calls them: in every other build __QUARNEL_BENCH__ is false, each call
// site sits behind it, and the bundler drops the calls and this module with them.
import type { Terminal } from '@xterm/xterm';
import { useEffect } from 'react';

export interface FlushRecord {
  startMs: number;
  durationMs: number;
  batch: number;
  queued: number;
  // Which store fields the flush replaced, so a render can be matched against its inputs.
  changed: readonly string[];
  // When the render the flush caused was committed and when its effects had run (see
  // FlushCommits); absent until then.
  committedMs?: number;
  settledMs?: number;
}

export interface BenchProbe {
  flushes: FlushRecord[];
  commits: Record<string, number[]>;
  // The Terminal panel's widget while the panel is shown, so the benchmark can write to the
  // same widget directly and type into it.
  terminal?: Terminal | null;
}

function probe(): BenchProbe {
  const w = window as unknown as { __QUARNEL_BENCH_PROBE__?: BenchProbe };
  w.__QUARNEL_BENCH_PROBE__ ??= { flushes: [], commits: {} };
  return w.__QUARNEL_BENCH_PROBE__;
}

export function recordFlush(record: FlushRecord): void {
  probe().flushes.push(record);
}

// Stamps the newest flush with the time of the commit that follows it, once.
export function markFlush(field: 'committedMs' | 'settledMs'): void {
  const flushes = probe().flushes;
  const newest = flushes[flushes.length - 1];
  if (newest && newest[field] === undefined) newest[field] = performance.now();
}

// Counts the commits of the calling component (an effect without dependencies runs after each).
export function useCommitCount(id: string): void {
  useEffect(() => {
    (probe().commits[id] ??= []).push(performance.now());
  });
}

// Publishes the mounted widget; the returned function withdraws it when the panel unmounts.
export function exposeTerminal(term: Terminal): () => void {
  probe().terminal = term;
  return () => {
    if (probe().terminal === term) probe().terminal = null;
  };
}
