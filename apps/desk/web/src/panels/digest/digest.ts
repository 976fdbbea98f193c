// What the digest report says about the time the user was away: sums over families of event
// kinds, the busiest kinds, and one headline naming the most pressing of them. The report only
// counts kinds; nothing here claims that work passed or finished.
import { formatCount, formatEpochSeconds } from '../../lib/format';
import { digestCaveat, meterTone, workAttention, type AttentionLane, type MeterTone } from '../../lib/freshness';
import { isObject, valueAt } from '../../lib/json';

export type DigestTone = MeterTone;

export interface TopKind {
  kind: string;
  n: number;
}

export interface DigestCounts {
  reviewVerdictSignals: number;
  unverifiedCompletionSignals: number;
  blocked: number;
  inFlight: number;
  anomalies: number;
  tierMovements: number;
  stalls: number;
  liveStalls: number;
}

export interface DigestHeadline {
  tone: DigestTone;
  label: string;
  detail: string;
}

export interface DigestModel extends DigestCounts {
  topKinds: TopKind[];
  headline: DigestHeadline;
}

export const TOP_KIND_LIMIT = 5;

export const UNVERIFIED_COMPLETION_KINDS: readonly string[] = [
  'task_closed',
  'task_finalized_cao',
  'ceo_task_completed',
  'ceo_task_completed_signal',
];

// Blocked and in-flight kinds are looked up exactly as the bus writes them.
export const BLOCKED_KINDS: readonly string[] = [
  'fix_blocked',
  'plan_blocked',
  'auto_dispatch_blocked',
  'completion_gate_failed',
  'machine_ac_gate_blocked',
  'task_verdict_gate_blocked',
  'spec_review_blocked',
  'spec_review_blocked_final',
  'plan_rejected_escalated',
];

export const IN_FLIGHT_KINDS: readonly string[] = [
  'task_claimed',
  'task_replied',
  'task_ready_for_review',
  'session_dispatch_enqueued',
  'impl_auto_spawned',
  'auto_dispatch_fix',
  'auto_dispatch_ceo_task',
  'auto_dispatch_reconcile',
];

export const ANOMALY_KINDS: readonly string[] = [
  'agent_spawn_blocked',
  'patrol_alert',
  'stuck_resolved_auto',
  'daemon_respawn_triggered',
  'plan_gate_reject',
  'gate_failed',
];

const ANOMALY_MARKS = ['anomaly', 'suspect', 'malformed', 'protocol_failure', 'violation'];
const TIER_MARKS = ['tier', 'gate'];
const STALL_MARKS = ['stall', 'stuck', 'timeout'];

const DUAL_REVIEW_VERDICT = /^dual_review_verdict(?:_[0-9]+)?$/;

const contains = (kind: string, marks: readonly string[]): boolean => marks.some((mark) => kind.includes(mark));

// The families compared on the lower-cased kind; one kind may belong to several.
export const isReviewVerdictKind = (kind: string): boolean => {
  const lower = kind.toLowerCase();
  return lower === 'task_finalized_review' || DUAL_REVIEW_VERDICT.test(lower);
};
export const isUnverifiedCompletionKind = (kind: string): boolean =>
  UNVERIFIED_COMPLETION_KINDS.includes(kind.toLowerCase());
export const isAnomalyKind = (kind: string): boolean => {
  const lower = kind.toLowerCase();
  return ANOMALY_KINDS.includes(lower) || contains(lower, ANOMALY_MARKS);
};
export const isTierMovementKind = (kind: string): boolean => contains(kind.toLowerCase(), TIER_MARKS);
export const isStallKind = (kind: string): boolean => contains(kind.toLowerCase(), STALL_MARKS);

const finiteOr0 = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

// The report's kind counts, each a finite number (anything else counts 0).
function kindCounts(report: unknown): [string, number][] {
  const byKind = valueAt(report, ['by_kind']);
  if (!isObject(byKind) || Array.isArray(byKind)) return [];
  return Object.entries(byKind).map(([kind, count]) => [kind, finiteOr0(count)]);
}

const sumWhere = (counts: readonly [string, number][], family: (kind: string) => boolean): number =>
  counts.reduce((sum, [kind, n]) => (family(kind) ? sum + n : sum), 0);

const sumNamed = (report: unknown, names: readonly string[]): number =>
  names.reduce((sum, name) => sum + finiteOr0(valueAt(report, ['by_kind', name])), 0);

export function digestCounts(report: unknown, lanes: readonly AttentionLane[]): DigestCounts {
  const counts = kindCounts(report);
  return {
    reviewVerdictSignals: sumWhere(counts, isReviewVerdictKind),
    unverifiedCompletionSignals: sumWhere(counts, isUnverifiedCompletionKind),
    blocked: sumNamed(report, BLOCKED_KINDS),
    inFlight: sumNamed(report, IN_FLIGHT_KINDS),
    anomalies: sumWhere(counts, isAnomalyKind),
    tierMovements: sumWhere(counts, isTierMovementKind),
    stalls: sumWhere(counts, isStallKind),
    liveStalls: workAttention(lanes, 0).stalled,
  };
}

// The five busiest kinds: the report's own list when it has one, else ranked from by_kind.
export function topKindsOf(report: unknown): TopKind[] {
  if (report === null || report === undefined) return [];
  const listed = valueAt(report, ['top_kinds']);
  let kinds: TopKind[];
  if (Array.isArray(listed) && listed.length > 0) {
    kinds = listed.map((entry) => {
      const kind = valueAt(entry, ['kind']);
      return { kind: typeof kind === 'string' && kind !== '' ? kind : '?', n: finiteOr0(valueAt(entry, ['n'])) };
    });
  } else {
    kinds = kindCounts(report)
      .map(([kind, n]) => ({ kind, n }))
      .sort((a, b) => b.n - a.n || a.kind.localeCompare(b.kind));
  }
  return kinds.filter((entry) => entry.n > 0).slice(0, TOP_KIND_LIMIT);
}

export const isFirstRun = (report: unknown): boolean => Boolean(valueAt(report, ['first_run']));

const withCaveat = (detail: string, caveat: string | null): string => (caveat ? `${detail} ${caveat}` : detail);

export function digestHeadline(report: unknown, counts: DigestCounts, managerAlive: boolean | null): DigestHeadline {
  const caveat = digestCaveat(managerAlive);
  const calm: DigestTone = caveat ? 'warning' : 'neutral';
  const n = formatCount;
  const c = counts;
  if (report === null || report === undefined || isFirstRun(report)) {
    return {
      tone: calm,
      label: 'First run',
      detail: withCaveat('No prior last_seen watermark; digest will begin accumulating after this focus.', caveat),
    };
  }
  if (c.stalls > 0 || c.liveStalls > 0) {
    return {
      tone: 'warning',
      label: 'Stall attention',
      detail: `${n(c.stalls)} window stall/stuck signals; ${n(c.liveStalls)} current lane stalls.`,
    };
  }
  if (c.blocked > 0) {
    return { tone: 'warning', label: 'Blocked work', detail: `${n(c.blocked)} blocked/gate-failed signals in the AFK window.` };
  }
  if (c.unverifiedCompletionSignals > 0) {
    return {
      tone: 'warning',
      label: 'Truth split',
      detail: `${n(c.reviewVerdictSignals)} review verdict signals; ${n(c.unverifiedCompletionSignals)} done? unverified completion signals.`,
    };
  }
  if (c.anomalies > 0 || c.tierMovements > 0) {
    return {
      tone: 'warning',
      label: 'Review needed',
      detail: `${n(c.anomalies)} anomaly signals; ${n(c.tierMovements)} tier/gate movements.`,
    };
  }
  return {
    tone: calm,
    label: 'Quiet window',
    detail: withCaveat(
      `${n(c.reviewVerdictSignals)} review verdict signals, ${n(c.inFlight)} in flight, no loud anomaly signals.`,
      caveat,
    ),
  };
}

export function buildDigestModel(report: unknown, lanes: readonly AttentionLane[], managerAlive: boolean | null): DigestModel {
  const counts = digestCounts(report, lanes);
  return { ...counts, topKinds: topKindsOf(report), headline: digestHeadline(report, counts, managerAlive) };
}

// Where the window starts: the watermark that was read, or the scan's own start without one.
export function windowStartOf(report: unknown): unknown {
  const lastSeen = valueAt(report, ['last_seen_ts']);
  return lastSeen === undefined || lastSeen === null ? valueAt(report, ['since_ts']) : lastSeen;
}

export function digestWindowLabel(report: unknown): string {
  if (isFirstRun(report)) return 'first_run · no prior last_seen';
  return `${formatEpochSeconds(windowStartOf(report))} → ${formatEpochSeconds(valueAt(report, ['now_ts']))}`;
}

// An errors count that is not a number cannot vouch for a clean window.
export function windowEventsTone(report: unknown): DigestTone {
  const errors = valueAt(report, ['errors']);
  if (typeof errors !== 'number' || !Number.isFinite(errors)) return 'warning';
  return meterTone(errors, finiteOr0(valueAt(report, ['total'])));
}
