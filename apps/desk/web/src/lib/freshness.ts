// How fresh the shown snapshot is, and the texts the views derive from that.
import { formatAge } from './format';

export const STALE_AFTER_SEC = 900;

export type Freshness = 'fresh' | 'stale' | 'dead' | 'unknown';
export type HealthState = 'loading' | 'live' | 'error' | 'stale';
export type StoreStatus = 'loading' | 'live' | 'error';

const knownAge = (staleSeconds: unknown): staleSeconds is number =>
  typeof staleSeconds === 'number' && staleSeconds >= 0;

export function freshness(staleSeconds: number | null, managerAlive: boolean | null): Freshness {
  if (managerAlive === false) return 'dead';
  if (!knownAge(staleSeconds)) return 'unknown';
  return staleSeconds > STALE_AFTER_SEC ? 'stale' : 'fresh';
}

export function isDegraded(value: Freshness): boolean {
  return value === 'stale' || value === 'dead';
}

export function healthState(
  status: StoreStatus,
  error: string | null | undefined,
  staleSeconds: number | null,
  managerAlive: boolean | null,
): HealthState {
  if (typeof error === 'string' && error !== '') return 'error';
  if (status === 'live' && isDegraded(freshness(staleSeconds, managerAlive))) return 'stale';
  return status;
}

export function runPill(managerAlive: boolean | null, value: Freshness): string {
  if (managerAlive !== true) return 'idle';
  return isDegraded(value) ? 'stale' : 'kernel live';
}

export function costCaveat(value: Freshness): string | null {
  if (value === 'dead') return 'window may be stale — kernel dead';
  if (value === 'stale') return 'window may be stale — kernel wedged';
  return null;
}

export function staleLabel(value: Freshness, staleSeconds: number | null): string | null {
  if (value === 'dead') return 'stale · kernel dead';
  if (value !== 'stale') return null;
  return knownAge(staleSeconds) ? `stale · as of ${formatAge(staleSeconds)} ago` : 'stale';
}

export function healthySummary(unprobed: number): string {
  return unprobed > 0 ? `all healthy (${unprobed} by policy/activity — unprobed)` : 'all healthy';
}

export function digestCaveat(managerAlive: boolean | null): string | null {
  return managerAlive === false ? 'manager is dead — calm reflects a stale scan window, not a healthy kernel.' : null;
}

// What the work-attention reading needs of the lanes the Dock builds.
export interface AttentionCard {
  liveness: string;
  logActivitySec?: number | null;
}
export interface AttentionLane {
  cards: readonly AttentionCard[];
}
export interface WorkAttention {
  stalled: number;
  oldestStuckSec: number | null;
  blocked: number;
}

type LaneAttention = Pick<WorkAttention, 'stalled' | 'oldestStuckSec'>;

// Card lists are never edited once made, and lanes hand on the ones a batch did not change by
// identity, so each list's count is kept with it and only lists a batch replaced are counted.
const countedLanes = new WeakMap<readonly AttentionCard[], LaneAttention>();

const stuckAge = (card: AttentionCard): number | null => {
  const age = card.logActivitySec;
  return typeof age === 'number' && !Number.isNaN(age) ? age : null;
};

export function laneAttention(cards: readonly AttentionCard[]): LaneAttention {
  const kept = countedLanes.get(cards);
  if (kept) return kept;
  let stalled = 0;
  let oldestStuckSec: number | null = null;
  for (const card of cards) {
    if (card.liveness !== 'SUSPECT_STALL') continue;
    stalled += 1;
    const age = stuckAge(card);
    if (age !== null && (oldestStuckSec === null || age > oldestStuckSec)) oldestStuckSec = age;
  }
  const counted = { stalled, oldestStuckSec };
  countedLanes.set(cards, counted);
  return counted;
}

// Carries the count of a card list that was counted over to the list made from it by taking
// `leaving` out and putting `joining` in, so a lane of thousands that a batch changed by a few
// cards is not counted again. When the oldest stalled card may have left, the new list is left
// to be counted when asked.
export function carryLaneAttention(
  before: readonly AttentionCard[] | undefined,
  cards: readonly AttentionCard[],
  leaving: Iterable<AttentionCard>,
  joining: Iterable<AttentionCard>,
): void {
  const was = before === undefined ? { stalled: 0, oldestStuckSec: null } : countedLanes.get(before);
  if (!was) return;
  let { stalled, oldestStuckSec } = was;
  for (const card of leaving) {
    if (card.liveness !== 'SUSPECT_STALL') continue;
    stalled -= 1;
    if (stuckAge(card) !== null && stuckAge(card) === oldestStuckSec) return;
  }
  for (const card of joining) {
    if (card.liveness !== 'SUSPECT_STALL') continue;
    stalled += 1;
    const age = stuckAge(card);
    if (age !== null && (oldestStuckSec === null || age > oldestStuckSec)) oldestStuckSec = age;
  }
  countedLanes.set(cards, { stalled, oldestStuckSec });
}

export function workAttention(lanes: readonly AttentionLane[], blockedTotal: unknown): WorkAttention {
  let stalled = 0;
  let oldestStuckSec: number | null = null;
  for (const lane of lanes) {
    const counted = laneAttention(lane.cards);
    stalled += counted.stalled;
    if (counted.oldestStuckSec !== null && (oldestStuckSec === null || counted.oldestStuckSec > oldestStuckSec)) {
      oldestStuckSec = counted.oldestStuckSec;
    }
  }
  const blocked = typeof blockedTotal === 'number' && !Number.isNaN(blockedTotal) ? blockedTotal : 0;
  return { stalled, oldestStuckSec, blocked };
}

export type MeterTone = 'neutral' | 'warning' | 'danger';

export function meterTone(count: number, total: number): MeterTone {
  if (!(count > 0)) return 'neutral';
  return total > 0 && count >= total ? 'danger' : 'warning';
}
