// The interface's model of work in flight: task statuses, review verdicts read off bus events,
// the tier ladder, and the lanes of dispatch cards that the Dock shows and the top bar and the
// Digest count. Everything here is pure and reads its input through the JSON getters: it also
// runs in the top bar, outside every error boundary, so no input may make it throw.
import type { LiveEvent } from './events';
import { firstNumber, firstText, isObject, numberAt, textAt, valueAt } from './json';
import { STALE_AFTER_SEC } from './freshness';
import { isKeyedView, type KeyedView } from './keyed';
import { mergeOrdered } from './order';

export type TaskStatus = 'claimed' | 'in_review' | 'open' | 'done';
export type CardLiveness = 'LIVE' | 'OK_IDLE' | 'SUSPECT_STALL';
// What a state chip shows: a done task is either verified or in question.
export type ChipStatus = Exclude<TaskStatus, 'done'> | 'verified' | 'question';

// The order of statuses within a lane.
export const TASK_STATUS_ORDER: readonly TaskStatus[] = ['claimed', 'in_review', 'open', 'done'];

const STATUS_ALIASES: ReadonlyMap<string, TaskStatus> = new Map([
  ['done', 'done'],
  ['closed', 'done'],
  ['completed', 'done'],
  ['in_review', 'in_review'],
  ['review', 'in_review'],
  ['waiting_for_review', 'in_review'],
  ['waiting_for_c2_verdict', 'in_review'],
  ['claimed', 'claimed'],
  ['in_progress', 'claimed'],
  ['active', 'claimed'],
  ['working', 'claimed'],
]);

export function normalizeTaskStatus(value: unknown): TaskStatus {
  if (typeof value !== 'string') return 'open';
  return STATUS_ALIASES.get(value.trim().toLowerCase()) ?? 'open';
}

export function statusGlyph(status: TaskStatus, verified = false): string {
  switch (status) {
    case 'done':
      return verified ? '✓' : '?';
    case 'in_review':
      return '◉';
    case 'claimed':
      return '◐';
    default:
      return '○';
  }
}

// A done task counts as verified only with a clean exit and a passing review verdict.
export function isVerified(status: TaskStatus, exitCode: number | null | undefined, hasPassingVerdict: boolean): boolean {
  return status === 'done' && exitCode === 0 && hasPassingVerdict;
}

export function chipStatusOf(status: TaskStatus, verified: boolean): ChipStatus {
  if (status !== 'done') return status;
  return verified ? 'verified' : 'question';
}

export const VERDICT_EVENT_KINDS: readonly string[] = [
  'task_finalized_review',
  'dual_review_verdict_1',
  'dual_review_verdict_2',
  'fix_blocked',
];
export const PASSING_VERDICTS: readonly string[] = ['done', 'pass'];

export interface VerdictRecord {
  verdict: string;
  by: string | null;
  reviewMode: string | null;
}

// The verdict a bus event carries, or null when the event is no verdict event.
export function verdictOf(event: LiveEvent | unknown): VerdictRecord | null {
  const payload = valueAt(event, ['payload']);
  if (!isObject(payload) || Array.isArray(payload)) return null;
  const kind = textAt(payload, ['kind']);
  if (kind === null || !VERDICT_EVENT_KINDS.includes(kind)) return null;
  const verdict = firstText(payload, [['verdict'], ['detail', 'verdict']]);
  if (verdict === null) return null;
  return {
    verdict,
    by: firstText(payload, [['by'], ['reviewer'], ['agent_role'], ['detail', 'by'], ['detail', 'reviewer'], ['detail', 'agent_role']]),
    reviewMode: firstText(payload, [['review_mode'], ['reviewMode'], ['detail', 'review_mode'], ['detail', 'reviewMode']]),
  };
}

export function isPassingVerdict(verdict: string): boolean {
  return PASSING_VERDICTS.includes(verdict.toLowerCase());
}

// A word stands alone when the start or end of the text, "_", "-" or white space is on each
// side. The left bound is matched as a group rather than looked behind for: the web view's
// engine has not always supported look-behind, and a pattern it cannot parse fails the script.
const alone = (words: string): RegExp => new RegExp(`(?:^|[_\\s-])(?:${words})(?:$|[_\\s-])`, 'i');

export const REVIEWER_PATTERN = alone('b2|c2|reviewer|code[\\s\\S]?reviewer');
export const NON_REVIEWER_PATTERN = alone('a1|a2|a3|a4|coo|cao|ceo|pm|architect|engineer|impl|c1');

export function isReviewerAuthor(by: unknown): boolean {
  return typeof by === 'string' && REVIEWER_PATTERN.test(by) && !NON_REVIEWER_PATTERN.test(by);
}

export const TIERS = [
  'DECLARED_ONLY',
  'RUNTIME_OBSERVED',
  'L1_PASS',
  'L2_PASS',
  'FULL_GATE_PASS',
  'CANONICAL_VERIFIED',
] as const;
export type LadderTier = (typeof TIERS)[number];
export type Tier = LadderTier | 'UNRESOLVED';

// Pips of the six-glyph badge; no tier fills four.
const LADDER_PIPS: ReadonlyMap<string, number> = new Map([
  ['DECLARED_ONLY', 0],
  ['RUNTIME_OBSERVED', 1],
  ['L1_PASS', 2],
  ['L2_PASS', 3],
  ['FULL_GATE_PASS', 5],
  ['CANONICAL_VERIFIED', 6],
]);

// Tiers as written by hand or marked provisional ("~l1_pass") still compare on the ladder.
function looseTier(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const upper = value.toUpperCase();
  return upper.startsWith('~') ? upper.slice(1) : upper;
}

export function tierRank(tier: unknown): number | null {
  const name = looseTier(tier);
  const rank = name === null ? -1 : (TIERS as readonly string[]).indexOf(name);
  return rank < 0 ? null : rank;
}

export function tierPips(tier: unknown): number {
  const name = looseTier(tier);
  return (name !== null && LADDER_PIPS.get(name)) || 0;
}

// Only the exact ladder names count as a report's tier.
export function canonicalTier(value: unknown): Tier {
  return typeof value === 'string' && (TIERS as readonly string[]).includes(value) ? (value as LadderTier) : 'UNRESOLVED';
}

export type TierSource = 'hint' | 'authoritative' | 'unresolved';

export interface TierInfo {
  tier: Tier;
  source: TierSource;
  pips: number;
  tooltip: string;
  missingConditions: readonly string[];
}

const hint = (tier: LadderTier, tooltip: string, missingConditions: readonly string[]): TierInfo => ({
  tier,
  source: 'hint',
  pips: tierPips(tier),
  tooltip,
  missingConditions,
});

// The tier the task's own events support, until the main line's report says otherwise.
export function tierHintOf(
  status: TaskStatus,
  exitCode: number | null | undefined,
  events: readonly LiveEvent[],
  hasAnyVerdict: boolean,
  hasPassingVerdict: boolean,
): TierInfo {
  const passing = listOf(events)
    .map(verdictOf)
    .filter((record): record is VerdictRecord => record !== null && isPassingVerdict(record.verdict));
  const reviewers = new Set(passing.map((record) => record.by).filter(isReviewerAuthor));
  if (passing.some((record) => record.reviewMode === 'dual') || reviewers.size >= 2) {
    return hint('L2_PASS', 'provisional — no main-line gate config; reconstructed from verdict events', [
      'authoritative verify-mainline-tier report',
    ]);
  }
  if (passing.length > 0 || hasPassingVerdict) {
    return hint('L1_PASS', 'provisional — one passing verdict event found', ['second independent reviewer']);
  }
  const hasExit = typeof exitCode === 'number';
  if (status !== 'open' || hasExit || listOf(events).length > 0) {
    const missing = status === 'done' && !hasAnyVerdict ? 'finalize-review verdict event' : 'review verdict event';
    return hint('RUNTIME_OBSERVED', 'provisional — runtime footprint exists but verdict evidence is insufficient', [missing]);
  }
  return hint('DECLARED_ONLY', 'provisional — claim only, no runtime or review evidence', [
    'runtime footprint',
    'review verdict event',
  ]);
}

function conditionText(item: unknown): string {
  if (typeof item === 'string') return item;
  try {
    return JSON.stringify(item) ?? String(item);
  } catch {
    return String(item);
  }
}

// The tier of a main line's report as the back end returned it.
export function authoritativeTierOf(report: unknown): TierInfo {
  const tier = canonicalTier(valueAt(report, ['max_allowed_tier']));
  const missing = valueAt(report, ['missing_conditions']);
  return {
    tier,
    source: 'authoritative',
    pips: tierPips(tier),
    tooltip: textAt(report, ['allowed_tier_explanation']) ?? 'authoritative verify-mainline-tier report',
    missingConditions: Array.isArray(missing) ? missing.map(conditionText) : [],
  };
}

// What a badge shows when its report could not be had.
export function unresolvedTierOf(message: string): TierInfo {
  return {
    tier: 'UNRESOLVED',
    source: 'unresolved',
    pips: 0,
    tooltip: `gate resolver unavailable: ${message}`,
    missingConditions: ['authoritative gate report unavailable'],
  };
}

// Assignees of one role share a lane: "VELMAR:C1_Engineer_1" and "C1_Engineer_2" both go to C1.
export function laneIdOf(assignee: unknown): string {
  if (typeof assignee !== 'string') return 'unassigned';
  const unprefixed = /^velmar:/i.test(assignee) ? assignee.slice('VELMAR:'.length) : assignee;
  const cut = unprefixed.indexOf('_');
  const lane = (cut < 0 ? unprefixed : unprefixed.slice(0, cut)).trim();
  return lane === '' ? 'unassigned' : lane;
}

export function cardLiveness(status: TaskStatus, logActivitySec: number | null | undefined, agent: unknown): CardLiveness {
  if (status !== 'claimed') return 'OK_IDLE';
  const known = typeof logActivitySec === 'number' && !Number.isNaN(logActivitySec);
  if (known && logActivitySec > STALE_AFTER_SEC) return 'SUSPECT_STALL';
  if (!known && textAt(agent, ['state_detail']) === 'claimed') return 'SUSPECT_STALL';
  return 'LIVE';
}

export interface DispatchCard {
  id: string;
  title: string;
  assignee: string;
  laneId: string;
  status: TaskStatus;
  displayStatus: TaskStatus | 'done?';
  updatedAt?: string;
  logActivitySec?: number;
  turns?: number;
  backend?: string;
  exitCode?: number;
  events: readonly LiveEvent[];
  hasAnyVerdict: boolean;
  hasPassingVerdict: boolean;
  mainLineId?: string;
  tierHint: TierInfo;
  liveness: CardLiveness;
}

export interface Lane {
  id: string;
  cards: readonly DispatchCard[];
}

function listOf<T>(value: readonly T[] | unknown): readonly T[] {
  return Array.isArray(value) ? value : [];
}

// Whether any of a task's events carries a passing verdict.
export function hasPassingVerdictIn(events: readonly LiveEvent[] | unknown): boolean {
  return listOf(events).some((event) => {
    const record = verdictOf(event);
    return record !== null && isPassingVerdict(record.verdict);
  });
}

const orAbsent = <T>(value: T | null): T | undefined => (value === null ? undefined : value);

export function isVerifiedCard(card: Pick<DispatchCard, 'status' | 'exitCode' | 'hasPassingVerdict'>): boolean {
  return isVerified(card.status, card.exitCode, card.hasPassingVerdict);
}

// One card from what the snapshot's agent holds (when an agent holds the task), the task's
// fields with its pushed changes laid over them, and the task's retained events.
export function buildDispatchCard(agent: unknown, base: unknown, taskEvents: readonly LiveEvent[] | unknown): DispatchCard {
  const events = listOf<LiveEvent>(taskEvents);
  const statusText = firstText(base, [['status'], ['state']]);
  const status: TaskStatus =
    statusText !== null ? normalizeTaskStatus(statusText) : textAt(agent, ['state_detail']) === 'claimed' ? 'claimed' : 'open';
  const exitCode = firstNumber(base, [
    ['exit_code'],
    ['exitCode'],
    ['result', 'exit_code'],
    ['session_result', 'exit_code'],
    ['sessionResult', 'exitCode'],
  ]);
  const hasAnyVerdict = events.some((event) => verdictOf(event) !== null);
  const hasPassingVerdict = hasPassingVerdictIn(events);
  const logActivitySec =
    firstNumber(base, [['log_activity_sec'], ['logActivitySec']]) ?? numberAt(agent, ['log_activity_sec']);
  const assignee = textAt(base, ['to']) ?? firstText(agent, [['short'], ['full']]) ?? 'unassigned';
  const verified = isVerified(status, exitCode, hasPassingVerdict);
  const backend = isObject(agent) ? firstText(agent, [['backend'], ['route', 'backend']]) : null;
  return {
    id: firstText(base, [['id'], ['task_id']]) ?? 'unknown-task',
    title: textAt(base, ['title']) ?? 'Untitled dispatch',
    assignee,
    laneId: laneIdOf(assignee),
    status,
    displayStatus: status === 'done' && !verified ? 'done?' : status,
    updatedAt: orAbsent(firstText(base, [['updatedAt'], ['updated_at'], ['claimed_at']])),
    logActivitySec: orAbsent(logActivitySec),
    turns: orAbsent(firstNumber(base, [['turns'], ['num_turns'], ['numTurns'], ['result', 'num_turns']])),
    backend: orAbsent(backend),
    exitCode: orAbsent(exitCode),
    events,
    hasAnyVerdict,
    hasPassingVerdict,
    mainLineId: orAbsent(firstText(base, [['main_line_id'], ['mainLineId'], ['mainline_id'], ['gate_id'], ['parentId']])),
    tierHint: tierHintOf(status, exitCode, events, hasAnyVerdict, hasPassingVerdict),
    liveness: cardLiveness(status, logActivitySec, agent),
  };
}

// What the lanes read of the store's maps; anything else counts as an empty map.
type TaskMap<T> = KeyedView<T> | ReadonlyMap<string, T> | null | undefined;

function entryOf<T>(map: TaskMap<T>, key: string): T | undefined {
  return isKeyedView<T>(map) ? map.get(key) : undefined;
}

function objectOrEmpty(value: unknown): Record<string, unknown> {
  return isObject(value) && !Array.isArray(value) ? value : {};
}

// Locale-aware text order, as localeCompare gives it, without building a collator per call.
const collator = new Intl.Collator();
const statusRank = (card: DispatchCard): number => TASK_STATUS_ORDER.indexOf(card.status);

// A card of a task built again from the same agent record, pushed delta and event list is the
// same card: the store hands on unchanged values by identity, so a batch rebuilds only the
// cards of the tasks it touched.
interface CardInputs {
  delta: unknown;
  events: unknown;
  card: DispatchCard;
}
type CardCache = WeakMap<object, Map<string, CardInputs>>;

function cachedCard(cache: CardCache, owner: unknown, taskId: string, delta: unknown, events: unknown, build: () => DispatchCard): DispatchCard {
  if (!isObject(owner)) return build();
  let byTask = cache.get(owner);
  if (!byTask) cache.set(owner, (byTask = new Map()));
  const kept = byTask.get(taskId);
  if (kept && kept.delta === delta && kept.events === events) return kept.card;
  const card = build();
  byTask.set(taskId, { delta, events, card });
  return card;
}

// A lane as last built: its cards in the order they were collected, and the lane shown.
interface BuiltLane {
  collected: readonly DispatchCard[];
  lane: Lane;
}

function sameCards(a: readonly DispatchCard[], b: readonly DispatchCard[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// Orders a lane's cards by status, then id, then the order they were collected in: the sort
// the lanes are defined by, made total so that merging into an ordered lane gives the same
// order as sorting the whole lane again.
function orderLane(collected: readonly DispatchCard[], before: BuiltLane | undefined): DispatchCard[] {
  const place = new Map<DispatchCard, number>();
  collected.forEach((card, i) => place.set(card, i));
  const compare = (a: DispatchCard, b: DispatchCard): number =>
    statusRank(a) - statusRank(b) || collator.compare(a.id, b.id) || place.get(a)! - place.get(b)!;
  if (!before) return [...collected].sort(compare);
  const kept = before.lane.cards.filter((card) => place.has(card));
  const keptSet = new Set(kept);
  const added = collected.filter((card) => !keptSet.has(card)).sort(compare);
  // Kept cards keep their order among themselves: collection order changes only with a card.
  return mergeOrdered(kept, added, compare);
}

export type LaneBuilder = (
  snapshot: unknown,
  taskDeltas: TaskMap<unknown>,
  eventsByTask: TaskMap<readonly LiveEvent[]>,
) => Lane[];

// A lane builder with its own memory of the cards and lanes it built last: called again with
// the store's next values it rebuilds only what changed, and called again with the same three
// values it answers the same lanes (the top bar, the Dock and the Digest all ask).
export function createLaneBuilder(): LaneBuilder {
  // Keyed by the agent records and deltas themselves, so it lets go of them with the store.
  const cardCache: CardCache = new WeakMap();
  let built = new Map<string, BuiltLane>();
  let last: { snapshot: unknown; taskDeltas: unknown; eventsByTask: unknown; lanes: Lane[] } | null = null;

  return (snapshot, taskDeltas, eventsByTask) => {
    if (last && last.snapshot === snapshot && last.taskDeltas === taskDeltas && last.eventsByTask === eventsByTask) {
      return last.lanes;
    }
    const cards = new Map<string, DispatchCard>();
    const agents = valueAt(snapshot, ['agents']);
    for (const agent of listOf<unknown>(agents)) {
      const current = valueAt(agent, ['current_task']);
      if (!isObject(current) || Array.isArray(current)) continue;
      const taskId = firstText(current, [['task_id'], ['id']]);
      if (taskId === null) continue;
      const delta = entryOf(taskDeltas, taskId);
      const events = entryOf(eventsByTask, taskId);
      cards.set(
        taskId,
        cachedCard(cardCache, agent, taskId, delta, events, () =>
          buildDispatchCard(agent, { ...current, ...objectOrEmpty(delta) }, events),
        ),
      );
    }
    if (isKeyedView(taskDeltas)) {
      for (const [taskId, delta] of taskDeltas) {
        if (typeof taskId !== 'string' || cards.has(taskId)) continue;
        const events = entryOf(eventsByTask, taskId);
        cards.set(
          taskId,
          cachedCard(cardCache, delta, taskId, delta, events, () => buildDispatchCard(null, objectOrEmpty(delta), events)),
        );
      }
    }
    const collected = new Map<string, DispatchCard[]>();
    for (const card of cards.values()) {
      const lane = collected.get(card.laneId);
      if (lane) lane.push(card);
      else collected.set(card.laneId, [card]);
    }
    const next = new Map<string, BuiltLane>();
    for (const [id, laneCards] of collected) {
      const before = built.get(id);
      if (before && sameCards(before.collected, laneCards)) next.set(id, before);
      else next.set(id, { collected: laneCards, lane: { id, cards: orderLane(laneCards, before) } });
    }
    built = next;
    const lanes = [...next.values()].map((entry) => entry.lane).sort((a, b) => collator.compare(a.id, b.id));
    last = { snapshot, taskDeltas, eventsByTask, lanes };
    return lanes;
  };
}

// The page's lane builder, shared by every view that shows or counts lanes.
export const buildLanes: LaneBuilder = createLaneBuilder();
