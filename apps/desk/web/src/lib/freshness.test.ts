import { describe, expect, it } from 'vitest';
import {
  costCaveat,
  digestCaveat,
  freshness,
  healthState,
  healthySummary,
  isDegraded,
  meterTone,
  runPill,
  staleLabel,
  workAttention,
} from './freshness';

describe('freshness', () => {
  it.each([
    [0, true, 'fresh'],
    [900, true, 'fresh'],
    [901, true, 'stale'],
    [900.5, null, 'stale'],
    [10, false, 'dead'],
    [null, false, 'dead'],
    [-1, true, 'unknown'],
    [null, true, 'unknown'],
    [Number.NaN, null, 'unknown'],
  ] as const)('stale_seconds %s with manager_alive %s is %s', (staleSeconds, managerAlive, expected) => {
    expect(freshness(staleSeconds, managerAlive)).toBe(expected);
  });
});

describe('texts derived from freshness', () => {
  it.each([
    ['fresh', false, 'kernel live', null],
    ['unknown', false, 'kernel live', null],
    ['stale', true, 'stale', 'window may be stale — kernel wedged'],
    ['dead', true, 'stale', 'window may be stale — kernel dead'],
  ] as const)('%s: degraded %s, run pill of a live manager %s, cost caveat %s', (value, degraded, run, caveat) => {
    expect(isDegraded(value)).toBe(degraded);
    expect(runPill(true, value)).toBe(run);
    expect(runPill(false, value)).toBe('idle');
    expect(runPill(null, value)).toBe('idle');
    expect(costCaveat(value)).toBe(caveat);
  });

  it.each([
    ['stale with a known age', 'stale', 4_000, 'stale · as of 1h ago'],
    ['stale without an age', 'stale', null, 'stale'],
    ['stale with a negative age', 'stale', -3, 'stale'],
    ['dead whatever the age', 'dead', 4_000, 'stale · kernel dead'],
    ['fresh', 'fresh', 10, null],
  ] as const)('staleLabel %s', (_name, value, seconds, text) => {
    expect(staleLabel(value, seconds)).toBe(text);
  });

  it.each([
    ['an error text wins', 'live', 'boom', 10, true, 'error'],
    ['a live store with a stale snapshot', 'live', null, 901, true, 'stale'],
    ['a live store with a dead snapshot', 'live', null, 10, false, 'stale'],
    ['a live store with a fresh snapshot', 'live', null, 900, true, 'live'],
    ['a loading store is not called stale', 'loading', null, 901, true, 'loading'],
    ['an error status without a text', 'error', null, 10, true, 'error'],
    ['an empty error text is no error', 'live', '', 10, true, 'live'],
  ] as const)('healthState: %s', (_name, status, error, staleSeconds, managerAlive, state) => {
    expect(healthState(status, error, staleSeconds, managerAlive)).toBe(state);
  });

  it('healthySummary and digestCaveat', () => {
    expect(healthySummary(0)).toBe('all healthy');
    expect(healthySummary(2)).toBe('all healthy (2 by policy/activity — unprobed)');
    expect(digestCaveat(false)).toBe('manager is dead — calm reflects a stale scan window, not a healthy kernel.');
    expect(digestCaveat(null)).toBeNull();
    expect(digestCaveat(true)).toBeNull();
  });
});

describe('workAttention', () => {
  const card = (liveness: string, logActivitySec?: number | null) => ({ liveness, logActivitySec });

  it('counts stalled cards over all lanes and finds the oldest numeric age among them', () => {
    const lanes = [
      { cards: [card('SUSPECT_STALL', 1_000), card('LIVE', 99_999)] },
      { cards: [card('SUSPECT_STALL', null), card('SUSPECT_STALL', 4_000)] },
    ];
    expect(workAttention(lanes, 3)).toEqual({ stalled: 3, oldestStuckSec: 4_000, blocked: 3 });
  });

  it('gives no oldest age when no stalled card has one, and 0 blocked for a non-number', () => {
    expect(workAttention([{ cards: [card('SUSPECT_STALL')] }], '3')).toEqual({
      stalled: 1,
      oldestStuckSec: null,
      blocked: 0,
    });
    expect(workAttention([], undefined)).toEqual({ stalled: 0, oldestStuckSec: null, blocked: 0 });
  });
});

describe('meterTone', () => {
  it.each([
    [0, 5, 'neutral'],
    [-1, 5, 'neutral'],
    [2, 5, 'warning'],
    [5, 5, 'danger'],
    [6, 5, 'danger'],
    [3, 0, 'warning'],
  ])('%s of %s is %s', (count, total, tone) => {
    expect(meterTone(count, total)).toBe(tone);
  });
});
