import { describe, expect, it } from 'vitest';
import type { AttentionLane } from '../../lib/freshness';
import {
  buildDigestModel,
  digestCounts,
  digestWindowLabel,
  topKindsOf,
  windowEventsTone,
} from './digest';
import { digestMetrics } from './DigestPanel';

const report = (byKind: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
  since_ts: 1_764_990_000,
  total: 10,
  errors: 0,
  by_kind: byKind,
  top_kinds: [],
  last_seen_ts: 1_764_990_000,
  now_ts: 1_765_000_000,
  first_run: false,
  ...extra,
});

const stalledLane: AttentionLane = { cards: [{ liveness: 'SUSPECT_STALL' }, { liveness: 'LIVE' }] };
const CAVEAT = 'manager is dead — calm reflects a stale scan window, not a healthy kernel.';

describe('the families of kinds', () => {
  it('sums each family over by_kind, overlaps counted in every family they belong to', () => {
    const counts = digestCounts(
      report({
        task_finalized_review: 1,
        DUAL_REVIEW_VERDICT: 2,
        dual_review_verdict_12: 4,
        dual_review_verdict_: 100,
        dual_review_verdict_x: 100,
        Task_Closed: 3,
        ceo_task_completed_signal: 5,
        completion_gate_failed: 7,
        FIX_BLOCKED: 100,
        task_claimed: 11,
        Task_Replied: 100,
        plan_gate_reject: 13,
        protocol_failure_seen: 17,
        tier_promoted: 19,
        agent_stall_notice: 23,
        lease_timeout: 29,
        odd: 'many',
        fractional: 0.5,
      }),
      [stalledLane, stalledLane],
    );
    expect(counts).toEqual({
      reviewVerdictSignals: 1 + 2 + 4,
      unverifiedCompletionSignals: 3 + 5,
      // Blocked and in-flight names are exact: the upper-case spellings add nothing.
      blocked: 7,
      inFlight: 11,
      anomalies: 13 + 17,
      tierMovements: 7 + 13 + 19,
      stalls: 23 + 29,
      liveStalls: 2,
    });
  });

  it.each([
    ['no report', null],
    ['no by_kind', { total: 3 }],
    ['a by_kind that is a list', { by_kind: [5, 6] }],
    ['a by_kind that is text', { by_kind: 'task_claimed' }],
  ])('reads %s as zero everywhere', (_name, given) => {
    expect(Object.values(digestCounts(given, []))).toEqual([0, 0, 0, 0, 0, 0, 0, 0]);
  });
});

describe('the headline', () => {
  const headline = (byKind: Record<string, unknown>, lanes: AttentionLane[] = [], managerAlive: boolean | null = true) =>
    buildDigestModel(report(byKind), lanes, managerAlive).headline;

  it.each([
    [
      'a stall kind outranks every other signal',
      { agent_stall_notice: 1, fix_blocked: 2, task_closed: 3, gate_failed: 4 },
      [],
      ['warning', 'Stall attention', '1 window stall/stuck signals; 0 current lane stalls.'],
    ],
    [
      'one stalled lane card in an otherwise quiet window',
      { task_claimed: 2 },
      [stalledLane],
      ['warning', 'Stall attention', '0 window stall/stuck signals; 1 current lane stalls.'],
    ],
    [
      'blocked work before the truth split',
      { fix_blocked: 1_500, task_closed: 3 },
      [],
      ['warning', 'Blocked work', '1,500 blocked/gate-failed signals in the AFK window.'],
    ],
    [
      'unverified completions beside the verdicts',
      { dual_review_verdict_2: 2, task_closed: 3 },
      [],
      ['warning', 'Truth split', '2 review verdict signals; 3 done? unverified completion signals.'],
    ],
    [
      'anomalies or tier movements',
      { patrol_alert: 2, tier_changed: 1 },
      [],
      ['warning', 'Review needed', '2 anomaly signals; 1 tier/gate movements.'],
    ],
    [
      'a quiet window',
      { task_finalized_review: 4, task_claimed: 6, heartbeat: 50 },
      [],
      ['neutral', 'Quiet window', '4 review verdict signals, 6 in flight, no loud anomaly signals.'],
    ],
  ])('%s', (_name, byKind, lanes, expected) => {
    const { tone, label, detail } = headline(byKind, lanes);
    expect([tone, label, detail]).toEqual(expected);
  });

  it.each([
    ['dead', false, 'warning', ` ${CAVEAT}`],
    ['alive', true, 'neutral', ''],
    ['of unknown state', null, 'neutral', ''],
  ] as const)('a calm headline with the manager %s', (_name, managerAlive, tone, tail) => {
    expect(headline({}, [], managerAlive)).toEqual({
      tone,
      label: 'Quiet window',
      detail: `0 review verdict signals, 0 in flight, no loud anomaly signals.${tail}`,
    });
    expect(buildDigestModel(report({}, { first_run: true }), [], managerAlive).headline).toEqual({
      tone,
      label: 'First run',
      detail: `No prior last_seen watermark; digest will begin accumulating after this focus.${tail}`,
    });
  });

  it('keeps its warning tone and drops the caveat when there is something loud', () => {
    expect(headline({ fix_blocked: 1 }, [], false)).toEqual({
      tone: 'warning',
      label: 'Blocked work',
      detail: '1 blocked/gate-failed signals in the AFK window.',
    });
  });

  it('is a first run without a report, and with a first run whatever the counts', () => {
    expect(buildDigestModel(null, [stalledLane], true).headline.label).toBe('First run');
    expect(buildDigestModel(report({ fix_blocked: 9 }, { first_run: 1 }), [], true).headline.label).toBe('First run');
  });
});

describe('the top kinds', () => {
  it.each([
    ['no report', null, []],
    [
      'the listed kinds in their order, unnamed ones as "?", none at zero or below',
      report({ a: 1 }, {
        top_kinds: [{ kind: '', n: 4 }, { kind: 'zero', n: 0 }, { kind: 'b', n: 9 }, { kind: 'neg', n: -1 }, 'junk', { kind: 7, n: '3' }],
      }),
      [{ kind: '?', n: 4 }, { kind: 'b', n: 9 }],
    ],
    [
      'at most five of the listed kinds',
      report({}, { top_kinds: Array.from({ length: 7 }, (_, i) => ({ kind: `k${i}`, n: 7 - i })) }),
      ['k0', 'k1', 'k2', 'k3', 'k4'].map((kind, i) => ({ kind, n: 7 - i })),
    ],
    [
      'an empty list falls back to by_kind, by count and then by name',
      report({ zeta: 3, alpha: 3, big: 10, none: 0, bad: 'x', mid: 5, low: 1, lower: 1 }),
      [{ kind: 'big', n: 10 }, { kind: 'mid', n: 5 }, { kind: 'alpha', n: 3 }, { kind: 'zeta', n: 3 }, { kind: 'low', n: 1 }],
    ],
    ['a missing list falls back too', { by_kind: { only: 2 } }, [{ kind: 'only', n: 2 }]],
  ])('%s', (_name, given, expected) => {
    expect(topKindsOf(given)).toEqual(expected);
  });
});

describe('the window', () => {
  const local = (s: number) => new Date(s * 1000).toLocaleString();

  it.each([
    ['a first run', { first_run: true, last_seen_ts: 5, now_ts: 6 }, 'first_run · no prior last_seen'],
    ['the watermark to now', { last_seen_ts: 1_764_990_000, since_ts: 1, now_ts: 1_765_000_000 }, `${local(1_764_990_000)} → ${local(1_765_000_000)}`],
    ['the scan start without a watermark', { last_seen_ts: null, since_ts: 1_764_990_000, now_ts: 1_765_000_000 }, `${local(1_764_990_000)} → ${local(1_765_000_000)}`],
    ['placeholders for wrong types', { last_seen_ts: 'yesterday', now_ts: null }, '- → -'],
  ])('is labelled for %s', (_name, given, expected) => {
    expect(digestWindowLabel(given)).toBe(expected);
  });

  it.each([
    [0, 5, 'neutral'],
    [2, 5, 'warning'],
    [5, 5, 'danger'],
    [3, 0, 'warning'],
    ['2', 5, 'warning'],
    [undefined, 5, 'warning'],
  ])('counts %s errors of %s events as %s', (errors, total, tone) => {
    expect(windowEventsTone({ total, errors })).toBe(tone);
  });
});

describe('the burn tile', () => {
  const cost = { cost_30m_usd: 0.25, cost_8h_usd: 3.5, by_provider_30m: {}, by_provider_8h: {}, aggregate_health: 'ok', suspect_tasks: [] };
  const burn = (snapshot: unknown) => {
    const r = report({});
    const tile = digestMetrics(r, buildDigestModel(r, [], true), snapshot)[1];
    return [tile.label, tile.value, tile.tone];
  };

  it.each([
    ['a usable cost block', { cost }, '$3.5000 current 8h', 'neutral'],
    ['no snapshot', null, 'cost unavailable', 'warning'],
    ['no cost block', { header: {} }, 'cost unavailable', 'warning'],
    ['a cost block missing a field', { cost: { ...cost, suspect_tasks: undefined } }, 'cost unavailable', 'warning'],
    ['a cost block with a text for money', { cost: { ...cost, cost_8h_usd: '3.5' } }, 'cost unavailable', 'warning'],
  ])('reads %s', (_name, snapshot, value, tone) => {
    expect(burn(snapshot)).toEqual(['Window burn', value, tone]);
  });
});
