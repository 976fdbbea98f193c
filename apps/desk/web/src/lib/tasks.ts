// The interface's model of work in flight: task statuses, review verdicts read off bus events,
// the tier ladder, and the lanes of dispatch cards that the Dock shows and the top bar and the
// Digest count. Everything here is pure and reads its input through the JSON getters and the
// snapshot's decoded agent records: it also runs in the top bar, outside every error boundary,
// so no input may make it throw.
import type { LiveEvent } from './events';
import { firstNumber, firstText, isObject, textAt, valueAt } from './json';
import { carryLaneAttention, STALE_AFTER_SEC } from './freshness';
import { isKeyedView, SharedMap, type KeyedView } from './keyed';
import { mergeOrdered } from './order';
import { agentRecord, snapshotDoc } from './snapshot';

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
// White space is Unicode's, as the bridge counts it: the engine's \s also takes U+FEFF, which
// is no blank, and leaves out U+0085. The patterns read code points ("u"), so a character
// outside the basic plane is one character, as it is to the bridge.
const WHITE_SPACE = '\\t-\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const alone = (words: string): RegExp =>
  new RegExp(`(?:^|[_${WHITE_SPACE}-])(?:${words})(?:$|[_${WHITE_SPACE}-])`, 'iu');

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
  if (!known && agentRecord(agent).stateDetail === 'claimed') return 'SUSPECT_STALL';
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
  const holder = agentRecord(agent);
  const statusText = firstText(base, [['status'], ['state']]);
  const status: TaskStatus =
    statusText !== null ? normalizeTaskStatus(statusText) : holder.stateDetail === 'claimed' ? 'claimed' : 'open';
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
    firstNumber(base, [['log_activity_sec'], ['logActivitySec']]) ?? holder.logActivitySec;
  const assignee = textAt(base, ['to']) ?? holder.short ?? holder.full ?? 'unassigned';
  const verified = isVerified(status, exitCode, hasPassingVerdict);
  const backend = holder.backend ?? holder.route.backend;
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

// Tasks held by an agent come first in the order cards are collected in, by the place of the
// first agent that holds them; tasks known only from pushes follow in the order first pushed.
const PUSHED_ONLY = 2 ** 32;

// A task's card as last built, with what it was built from, its place in the collection order
// and the task id it is filed under, which no other card of the lanes shares.
interface Filed {
  card: DispatchCard;
  key: string;
  place: number;
  agent: unknown;
  current: unknown;
  delta: unknown;
  events: unknown;
}

// The lanes' order: by status, then id, then collection order. The last key makes it total, so a
// lane kept in order batch by batch is the lane that sorting all its cards afresh gives.
function compareFiled(a: Filed, b: Filed): number {
  return statusRank(a.card) - statusRank(b.card) || collator.compare(a.card.id, b.card.id) || a.place - b.place;
}

interface Held {
  agent: unknown;
  current: Record<string, unknown>;
  place: number;
}

// The tasks the snapshot's agents hold; a later agent holding the same task replaces the
// earlier one in its place.
function heldTasks(agents: unknown): Map<string, Held> {
  const held = new Map<string, Held>();
  listOf<unknown>(agents).forEach((agent, place) => {
    const current = agentRecord(agent).currentTask;
    if (!isObject(current) || Array.isArray(current)) return;
    const taskId = firstText(current, [['task_id'], ['id']]);
    if (taskId === null) return;
    held.set(taskId, { agent, current, place: held.get(taskId)?.place ?? place });
  });
  return held;
}

const sameHeld = (a: Held | undefined, b: Held | undefined): boolean =>
  a === b || (a !== undefined && b !== undefined && a.agent === b.agent && a.current === b.current && a.place === b.place);

interface BuiltLane {
  filed: readonly Filed[];
  lane: Lane;
  keys: readonly string[];
  // The collection place of the lane's first card, which orders lanes whose ids the collator
  // counts as equal.
  first: number;
}

// Where `entry` stands in a lane in order, or would stand.
function placeIn(filed: readonly Filed[], entry: Filed): number {
  let low = 0;
  let high = filed.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (compareFiled(filed[mid], entry) < 0) low = mid + 1;
    else high = mid;
  }
  return low;
}

// Past this many changes to one lane in one batch, the lane is merged afresh rather than
// changed card by card.
const SPLICE_LIMIT = 16;

// A lane's cards with `leaving` taken out and `joining` put in their places. A few changes move
// the cards after them in one flat copy; many are merged in one pass over the lane.
function relaid(
  before: BuiltLane | undefined,
  leaving: ReadonlySet<Filed> | undefined,
  joining: Filed[],
): Omit<BuiltLane, 'lane'> & { cards: DispatchCard[]; keys: string[] } {
  const old = before?.filed ?? [];
  const out = leaving?.size ?? 0;
  let filed: Filed[];
  let cards: DispatchCard[];
  let keys: string[];
  if (before && out + joining.length <= SPLICE_LIMIT) {
    filed = old.slice();
    cards = before.lane.cards.slice();
    keys = before.keys.slice();
    for (const entry of leaving ?? []) {
      const at = placeIn(filed, entry);
      filed.splice(at, 1);
      cards.splice(at, 1);
      keys.splice(at, 1);
    }
    for (const entry of joining) {
      const at = placeIn(filed, entry);
      filed.splice(at, 0, entry);
      cards.splice(at, 0, entry.card);
      keys.splice(at, 0, entry.key);
    }
  } else {
    const kept = out > 0 ? old.filter((entry) => !leaving!.has(entry)) : old;
    filed = mergeOrdered(kept, joining.sort(compareFiled), compareFiled);
    cards = filed.map((entry) => entry.card);
    keys = filed.map((entry) => entry.key);
  }
  let first = before?.first ?? Infinity;
  if ([...(leaving ?? [])].some((entry) => entry.place === first)) first = Infinity;
  if (first === Infinity) for (const entry of filed) first = Math.min(first, entry.place);
  else for (const entry of joining) first = Math.min(first, entry.place);
  return { filed, cards, keys, first };
}

// For each lane a builder made, the task id each of its cards is filed under, in card order: a
// key of each card that no other card shares, kept batch by batch with the cards, for views that
// key the cards of a lane of thousands without a pass over them.
const laneKeys = new WeakMap<Lane, readonly string[]>();

export function cardKeysOf(lane: Lane): readonly string[] | undefined {
  return laneKeys.get(lane);
}

export type LaneBuilder = (
  snapshot: unknown,
  taskDeltas: TaskMap<unknown>,
  eventsByTask: TaskMap<readonly LiveEvent[]>,
) => Lane[];

// A lane builder that remembers the cards and lanes it built last. Given the store's next maps,
// which record the keys each batch set, it rebuilds the cards of the tasks the batch touched and
// the lanes those cards leave or join, so a batch costs what it changed; anything else (maps
// without that record, a new start) is built from every task. Called again with the same three
// values it answers the same lanes (the top bar, the Dock and the Digest all ask).
export function createLaneBuilder(): LaneBuilder {
  let last: { snapshot: unknown; taskDeltas: unknown; eventsByTask: unknown; lanes: Lane[] } | null = null;
  let agents: unknown = undefined;
  let held = new Map<string, Held>();
  const filed = new Map<string, Filed>();
  let pushedPlace = new Map<string, number>();
  let built = new Map<string, BuiltLane>();

  // The task ids whose cards may differ from the last build, or null when that cannot be told.
  function touched(taskDeltas: unknown, eventsByTask: unknown): Iterable<string> | null {
    if (!last || !(taskDeltas instanceof SharedMap) || !(eventsByTask instanceof SharedMap)) return null;
    if (!(last.taskDeltas instanceof SharedMap) || !(last.eventsByTask instanceof SharedMap)) return null;
    const deltas = taskDeltas.changedSince(last.taskDeltas);
    const events = eventsByTask.changedSince(last.eventsByTask);
    if (deltas === null || events === null) return null;
    for (const key of deltas) if (!pushedPlace.has(key)) pushedPlace.set(key, pushedPlace.size);
    return [...deltas, ...events];
  }

  function everyTask(taskDeltas: TaskMap<unknown>): Set<string> {
    pushedPlace = new Map();
    const all = new Set(filed.keys());
    if (isKeyedView(taskDeltas)) {
      for (const [taskId] of taskDeltas) {
        if (typeof taskId !== 'string') continue;
        pushedPlace.set(taskId, pushedPlace.size);
        all.add(taskId);
      }
    }
    return all;
  }

  function fileOf(taskId: string, taskDeltas: TaskMap<unknown>, eventsByTask: TaskMap<readonly LiveEvent[]>): Filed | undefined {
    const holder = held.get(taskId);
    const pushed = holder ? undefined : pushedPlace.get(taskId);
    if (!holder && (pushed === undefined || !isKeyedView(taskDeltas) || !taskDeltas.has(taskId))) return undefined;
    const agent = holder ? holder.agent : null;
    const current = holder ? holder.current : null;
    const delta = entryOf(taskDeltas, taskId);
    const events = entryOf(eventsByTask, taskId);
    const place = holder ? holder.place : PUSHED_ONLY + pushed!;
    const old = filed.get(taskId);
    if (old && old.agent === agent && old.current === current && old.delta === delta && old.events === events) {
      return old.place === place ? old : { ...old, place };
    }
    const base = holder ? { ...holder.current, ...objectOrEmpty(delta) } : objectOrEmpty(delta);
    return { card: buildDispatchCard(agent, base, events), key: taskId, place, agent, current, delta, events };
  }

  return (snapshot, taskDeltas, eventsByTask) => {
    if (last && last.snapshot === snapshot && last.taskDeltas === taskDeltas && last.eventsByTask === eventsByTask) {
      return last.lanes;
    }
    const nextAgents = snapshotDoc(snapshot).agents;
    const nextHeld = nextAgents === agents && last ? held : heldTasks(nextAgents);
    const dirty = new Set<string>(touched(taskDeltas, eventsByTask) ?? everyTask(taskDeltas));
    if (nextHeld !== held) {
      for (const [taskId, h] of nextHeld) if (!sameHeld(h, held.get(taskId))) dirty.add(taskId);
      for (const taskId of held.keys()) if (!nextHeld.has(taskId)) dirty.add(taskId);
    }
    agents = nextAgents;
    held = nextHeld;

    const leaving = new Map<string, Set<Filed>>();
    const joining = new Map<string, Filed[]>();
    for (const taskId of dirty) {
      const before = filed.get(taskId);
      const after = fileOf(taskId, taskDeltas, eventsByTask);
      if (before === after) continue;
      if (before) {
        const out = leaving.get(before.card.laneId);
        if (out) out.add(before);
        else leaving.set(before.card.laneId, new Set([before]));
      }
      if (after) {
        filed.set(taskId, after);
        const into = joining.get(after.card.laneId);
        if (into) into.push(after);
        else joining.set(after.card.laneId, [after]);
      } else filed.delete(taskId);
    }

    const changedLanes = new Set([...leaving.keys(), ...joining.keys()]);
    for (const id of changedLanes) {
      const before = built.get(id);
      const out = leaving.get(id);
      const into = joining.get(id) ?? [];
      const next = relaid(before, out, into);
      if (next.filed.length === 0) built.delete(id);
      else {
        const lane = { id, cards: next.cards };
        laneKeys.set(lane, next.keys);
        carryLaneAttention(
          before?.lane.cards,
          next.cards,
          [...(out ?? [])].map((entry) => entry.card),
          into.map((entry) => entry.card),
        );
        built.set(id, { ...next, lane });
      }
    }
    let lanes = last?.lanes ?? [];
    if (changedLanes.size > 0 || !last) {
      lanes = [...built.values()]
        .sort((a, b) => collator.compare(a.lane.id, b.lane.id) || a.first - b.first)
        .map((entry) => entry.lane);
    }
    last = { snapshot, taskDeltas, eventsByTask, lanes };
    return lanes;
  };
}

// The page's lane builder, shared by every view that shows or counts lanes.
export const buildLanes: LaneBuilder = createLaneBuilder();
