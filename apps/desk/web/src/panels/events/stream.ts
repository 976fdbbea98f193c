// The Events panel's view model: what each pushed event is about, the events grouped by task,
// the filters over them, the rows of the virtual list for each load mode, and the follow mode
// with its counter of events that arrived while the user looked elsewhere.
import { eventShortName, type LiveEvent, type LoadMode } from '../../lib/events';
import { anyTrue, firstNumber, firstText, type JsonPath } from '../../lib/json';
import { mergeOrdered } from '../../lib/order';
import type { NewestFirst } from '../../lib/queue';
import { tierRank } from '../../lib/tasks';

// The rows' heights, the virtual row's padding included: one line of text each, so the list
// places rows by these instead of measuring every row that arrives, which would lay out the
// page again for each one during a burst.
export const GROUP_ROW_HEIGHT_PX = 54;
export const EVENT_ROW_HEIGHT_PX = 44;
export const VIRTUAL_OVERSCAN_ROWS = 8;
export const FOLLOW_THRESHOLD_PX = 72;
export const NEW_EVENT_CAP = 999;
export const SAMPLED_EVENTS_PER_GROUP = 3;

export const MALFORMED_KIND = '__desk_malformed_event_line';
export const WORKSPACE_GROUP = 'workspace';

// ---- classifiers ----------------------------------------------------------------------------

// The same keys at the top level, then under `detail`.
const withDetail = (...keys: string[]): JsonPath[] => [...keys.map((k) => [k]), ...keys.map((k) => ['detail', k])];

const KIND_PATHS: JsonPath[] = [['kind'], ['event'], ['type'], ['detail', 'kind'], ['detail', 'event']];
const TASK_ID_PATHS = withDetail('task_id', 'taskId', 'id');
const AGENT_PATHS = withDetail('agent_role', 'agentRole', 'role', 'to', 'by', 'reviewer');
const COST_FLAG_PATHS: JsonPath[] = [['cost_anomaly'], ['costAnomaly'], ['zero_cost_anomaly'], ['detail', 'cost_anomaly']];
const COST_PATHS: JsonPath[] = [['cost_usd'], ['costUsd'], ['session_result', 'cost_usd'], ['detail', 'cost_usd']];
const TURN_PATHS: JsonPath[] = [['num_turns'], ['turns'], ['session_result', 'num_turns'], ['detail', 'num_turns']];
const TIER_PATHS = withDetail('max_allowed_tier', 'allowed_tier', 'tier', 'verdict_tier');
const MALFORMED_FLAG_PATHS: JsonPath[] = [['malformed'], ['skipped'], ['detail', 'malformed']];

const L2_RANK = tierRank('L2_PASS') ?? 3;

export function eventKindOf(event: LiveEvent): string {
  return firstText(event.payload, KIND_PATHS) ?? eventShortName(event.name);
}

// The first usable text wins, so a numeric task_id gives way to a textual id.
export function eventTaskIdOf(event: LiveEvent): string | null {
  return firstText(event.payload, TASK_ID_PATHS);
}

export function eventAgentOf(event: LiveEvent): string | null {
  return firstText(event.payload, AGENT_PATHS);
}

export function isTaskEvent(event: LiveEvent): boolean {
  if (event.name === 'qn://task-changed') return true;
  const kind = eventKindOf(event);
  return kind.startsWith('task_') || kind.startsWith('task-');
}

export function isCostAnomaly(event: LiveEvent): boolean {
  const kind = eventKindOf(event).toLowerCase();
  if (kind.includes('cost_anomaly') || kind.includes('cost-anomaly')) return true;
  if (anyTrue(event.payload, COST_FLAG_PATHS)) return true;
  const turns = firstNumber(event.payload, TURN_PATHS);
  return firstNumber(event.payload, COST_PATHS) === 0 && turns !== null && turns > 0;
}

export function isLowTier(event: LiveEvent): boolean {
  const rank = tierRank(firstText(event.payload, TIER_PATHS));
  return rank !== null && rank < L2_RANK;
}

export function isMalformedEvent(event: LiveEvent): boolean {
  return anyTrue(event.payload, MALFORMED_FLAG_PATHS) || eventKindOf(event) === MALFORMED_KIND;
}

// What the panel reads off one event, worked out once per event: the queue keeps the same
// event objects from batch to batch, so a burst costs only its new events.
export interface EventFacts {
  kind: string;
  taskId: string | null;
  agent: string | null;
  task: boolean;
  costAnomaly: boolean;
  lowTier: boolean;
  malformed: boolean;
}

const factsCache = new WeakMap<LiveEvent, EventFacts>();

export function factsOf(event: LiveEvent): EventFacts {
  let facts = factsCache.get(event);
  if (!facts) {
    facts = {
      kind: eventKindOf(event),
      taskId: eventTaskIdOf(event),
      agent: eventAgentOf(event),
      task: isTaskEvent(event),
      costAnomaly: isCostAnomaly(event),
      lowTier: isLowTier(event),
      malformed: isMalformedEvent(event),
    };
    factsCache.set(event, facts);
  }
  return facts;
}

// ---- groups ---------------------------------------------------------------------------------

export interface TaskGroup {
  id: string;
  taskId: string;
  label: string;
  events: LiveEvent[];
  kinds: string[];
  agents: string[];
  latestAtMs: number;
  hasCostAnomaly: boolean;
  hasLowTier: boolean;
}

const collator = new Intl.Collator();

// The retained queue (newest first) in arrival order.
export function arrivalOrder(queue: NewestFirst<LiveEvent>): LiveEvent[] {
  return [...queue].reverse();
}

function summarise(id: string, taskId: string, events: LiveEvent[]): TaskGroup {
  const kinds = new Set<string>();
  const agents = new Set<string>();
  let latestAtMs = Number.NEGATIVE_INFINITY;
  let hasCostAnomaly = false;
  let hasLowTier = false;
  for (const event of events) {
    const facts = factsOf(event);
    if (facts.kind !== '') kinds.add(facts.kind);
    if (facts.agent !== null) agents.add(facts.agent);
    if (event.receivedAtMs > latestAtMs) latestAtMs = event.receivedAtMs;
    hasCostAnomaly ||= facts.costAnomaly;
    hasLowTier ||= facts.lowTier;
  }
  return {
    id,
    taskId,
    label: taskId,
    events,
    kinds: [...kinds].sort(collator.compare),
    agents: [...agents].sort(collator.compare),
    latestAtMs,
    hasCostAnomaly,
    hasLowTier,
  };
}

// Events collected by task in order of first appearance, then ordered by their newest event,
// oldest first; the sort is stable, so equal times keep the order of first appearance.
export function groupEventsByTask(events: readonly LiveEvent[]): TaskGroup[] {
  const byTask = new Map<string, LiveEvent[]>();
  for (const event of events) {
    const taskId = factsOf(event).taskId ?? WORKSPACE_GROUP;
    const list = byTask.get(taskId);
    if (list) list.push(event);
    else byTask.set(taskId, [event]);
  }
  const groups = [...byTask].map(([taskId, list]) => summarise(`task:${taskId}`, taskId, list));
  return groups.sort((a, b) => a.latestAtMs - b.latestAtMs);
}

// ---- the live grouping --------------------------------------------------------------------

// What the panel shows of the retained queue, kept up to date batch by batch.
export interface GroupedStream {
  groups: readonly TaskGroup[];
  // Events passing each built-in filter, malformed lines, and events by agent.
  filterCounts: ReadonlyMap<string, number>;
  malformed: number;
  agentCounts: ReadonlyMap<string, number>;
}

// One task's retained events in arrival order (from `head` on) and tallies over them. The places
// before `head` are emptied as their events leave the queue, so the grouping holds no event the
// store has let go.
interface GroupState {
  taskId: string;
  events: (LiveEvent | null)[];
  head: number;
  kinds: Map<string, number>;
  agents: Map<string, number>;
  costAnomalies: number;
  lowTiers: number;
  view: TaskGroup | null;
}

function bump(counts: Map<string, number>, key: string, by: number): void {
  const n = (counts.get(key) ?? 0) + by;
  if (n > 0) counts.set(key, n);
  else counts.delete(key);
}

const firstSequence = (group: TaskGroup): number => group.events[0]?.sequence ?? 0;

// Newest event last; equal times keep the order of first appearance (the oldest retained
// event), which is the order the full grouping gives.
const byLatest = (a: TaskGroup, b: TaskGroup): number => a.latestAtMs - b.latestAtMs || firstSequence(a) - firstSequence(b);

// Groups the store's queue (newest first) as groupEventsByTask does, but between two queues of
// one store it visits only the events that arrived and the events that were cut: the store
// numbers events in arrival order and keeps the newest, so the queue is always one unbroken
// run of numbers. A queue that is not such a run is grouped from scratch.
export function createStreamGrouper(): (queue: NewestFirst<LiveEvent>) => GroupedStream {
  let groups = new Map<string, GroupState>();
  let order: TaskGroup[] = [];
  let newest = 0;
  const noFilterCounts = () => new Map<string, number>(BUILT_IN_FILTERS.map(({ id }) => [id, 0]));
  let filterCounts = noFilterCounts();
  let malformed = 0;
  let agentCounts = new Map<string, number>();
  let lastQueue: NewestFirst<LiveEvent> | null = null;
  let lastResult: GroupedStream | null = null;

  function reset(): void {
    groups = new Map();
    order = [];
    newest = 0;
    filterCounts = noFilterCounts();
    malformed = 0;
    agentCounts = new Map();
  }

  function tally(event: LiveEvent, group: GroupState, by: 1 | -1): void {
    const facts = factsOf(event);
    if (facts.kind !== '') bump(group.kinds, facts.kind, by);
    if (facts.agent !== null) {
      bump(group.agents, facts.agent, by);
      bump(agentCounts, facts.agent, by);
    }
    if (facts.costAnomaly) group.costAnomalies += by;
    if (facts.lowTier) group.lowTiers += by;
    if (facts.malformed) malformed += by;
    for (const { id } of BUILT_IN_FILTERS) if (matchesFilter(event, id)) filterCounts.set(id, filterCounts.get(id)! + by);
  }

  function viewOf(group: GroupState): TaskGroup {
    const events = group.events.slice(group.head) as LiveEvent[];
    let latestAtMs = Number.NEGATIVE_INFINITY;
    for (const event of events) if (event.receivedAtMs > latestAtMs) latestAtMs = event.receivedAtMs;
    return {
      id: `task:${group.taskId}`,
      taskId: group.taskId,
      label: group.taskId,
      events,
      kinds: [...group.kinds.keys()].sort(collator.compare),
      agents: [...group.agents.keys()].sort(collator.compare),
      latestAtMs,
      hasCostAnomaly: group.costAnomalies > 0,
      hasLowTier: group.lowTiers > 0,
    };
  }

  function isRun(queue: NewestFirst<LiveEvent>): boolean {
    const first = queue.at(0)?.sequence;
    const last = queue.at(queue.length - 1)?.sequence;
    return typeof first === 'number' && typeof last === 'number' && first - last + 1 === queue.length;
  }

  return (queue) => {
    if (queue === lastQueue && lastResult) return lastResult;
    const continues = isRun(queue) && (groups.size === 0 || queue.at(0)!.sequence! >= newest);
    if (!continues) reset();
    if (queue.length === 0 || !isRun(queue)) {
      // Not numbered by the store: the same result, grouped from scratch.
      reset();
      const fresh = groupEventsByTask(arrivalOrder(queue));
      for (const event of queue) {
        const facts = factsOf(event);
        if (facts.malformed) malformed += 1;
        if (facts.agent !== null) bump(agentCounts, facts.agent, 1);
        for (const { id } of BUILT_IN_FILTERS) if (matchesFilter(event, id)) filterCounts.set(id, filterCounts.get(id)! + 1);
      }
      lastQueue = queue;
      lastResult = { groups: fresh, filterCounts: new Map(filterCounts), malformed, agentCounts: new Map(agentCounts) };
      return lastResult;
    }

    const touched = new Set<GroupState>();
    const cutBelow = queue.at(queue.length - 1)!.sequence!;
    // The cut events are the oldest of the last queue and each the oldest of its group.
    const before: NewestFirst<LiveEvent> = groups.size > 0 ? (lastQueue ?? []) : [];
    for (let i = before.length - 1; i >= 0 && before.at(i)!.sequence! < cutBelow; i--) {
      const cut = before.at(i)!;
      const group = groups.get(factsOf(cut).taskId ?? WORKSPACE_GROUP);
      if (!group || group.events[group.head] !== cut) continue;
      tally(cut, group, -1);
      group.events[group.head] = null;
      group.head += 1;
      touched.add(group);
    }
    // The arrived events are the newest of the queue, down to the newest one seen before.
    let from = queue.length - 1;
    if (groups.size > 0) {
      let seen = 0;
      while (seen < queue.length && queue.at(seen)!.sequence! > newest) seen += 1;
      if (seen < queue.length) from = seen - 1;
    }
    for (let i = from; i >= 0; i--) {
      const event = queue.at(i)!;
      const taskId = factsOf(event).taskId ?? WORKSPACE_GROUP;
      let group = groups.get(taskId);
      if (!group) {
        group = { taskId, events: [], head: 0, kinds: new Map(), agents: new Map(), costAnomalies: 0, lowTiers: 0, view: null };
        groups.set(taskId, group);
      }
      group.events.push(event);
      tally(event, group, 1);
      touched.add(group);
    }
    newest = queue.at(0)!.sequence!;

    const leaving = new Set<TaskGroup>();
    const arriving: TaskGroup[] = [];
    for (const group of touched) {
      if (group.view) leaving.add(group.view);
      if (group.head === group.events.length) {
        groups.delete(group.taskId);
        continue;
      }
      // Drop the cut events' places once they are half of the list.
      if (group.head > 32 && group.head * 2 > group.events.length) {
        group.events = group.events.slice(group.head);
        group.head = 0;
      }
      group.view = viewOf(group);
      arriving.push(group.view);
    }
    arriving.sort(byLatest);
    order = mergeOrdered(
      order.filter((group) => !leaving.has(group)),
      arriving,
      byLatest,
    );

    lastQueue = queue;
    lastResult = { groups: order, filterCounts: new Map(filterCounts), malformed, agentCounts: new Map(agentCounts) };
    return lastResult;
  };
}

// ---- filters --------------------------------------------------------------------------------

export const TASK_FILTER = 'kind:task';
export const COST_FILTER = 'cost-anomaly';
export const LOW_TIER_FILTER = 'tier-lt-l2';
export const DEFAULT_EVENT_FILTERS: readonly string[] = [TASK_FILTER, COST_FILTER, LOW_TIER_FILTER];
export const BUILT_IN_FILTERS = [
  { id: TASK_FILTER, label: 'kind:task_*' },
  { id: COST_FILTER, label: 'cost-anomaly' },
  { id: LOW_TIER_FILTER, label: 'tier<L2' },
] as const;

const AGENT_FILTER_PREFIX = 'agent:';

export function agentFilterId(agent: string): string {
  return `${AGENT_FILTER_PREFIX}${agent}`;
}

export function matchesFilter(event: LiveEvent, filter: string): boolean {
  const facts = factsOf(event);
  switch (filter) {
    case TASK_FILTER:
      return facts.task;
    case COST_FILTER:
      return facts.costAnomaly;
    case LOW_TIER_FILTER:
      return facts.lowTier;
    default:
      return filter.startsWith(AGENT_FILTER_PREFIX) && facts.agent === filter.slice(AGENT_FILTER_PREFIX.length);
  }
}

// A malformed bus line passes every filter: it is the one record of a line that could not be
// read, and hiding it would hide that anything went wrong.
export function passesFilters(event: LiveEvent, active: ReadonlySet<string>): boolean {
  if (active.size === 0 || factsOf(event).malformed) return true;
  for (const filter of active) if (matchesFilter(event, filter)) return true;
  return false;
}

// Groups keep their place from the unfiltered order; each keeps only its passing events, and
// its summary is taken over those.
export function filterGroups(groups: readonly TaskGroup[], active: ReadonlySet<string>): TaskGroup[] {
  if (active.size === 0) return [...groups];
  const kept: TaskGroup[] = [];
  for (const group of groups) {
    const passing = group.events.filter((event) => passesFilters(event, active));
    if (passing.length === group.events.length) kept.push(group);
    else if (passing.length > 0) kept.push(summarise(group.id, group.taskId, passing));
  }
  return kept;
}

const sameFilters = (a: ReadonlySet<string>, b: ReadonlySet<string>): boolean => a.size === b.size && [...a].every((id) => b.has(id));

// filterGroups over a live grouping: a group that no batch touched since keeps its filtered
// form, so a batch filters only the groups it changed. The forms are kept while the same
// filters are on, also when they come as a new set (the panel shown again starts from the
// default filters).
export function createGroupFilter(): (groups: readonly TaskGroup[], active: ReadonlySet<string>) => TaskGroup[] {
  let forFilters: ReadonlySet<string> | null = null;
  let kept = new WeakMap<TaskGroup, TaskGroup | null>();
  return (groups, active) => {
    if (active.size === 0) return [...groups];
    if (forFilters === null || !sameFilters(active, forFilters)) {
      forFilters = active;
      kept = new WeakMap();
    }
    const shown: TaskGroup[] = [];
    for (const group of groups) {
      let filtered = kept.get(group);
      if (filtered === undefined) {
        filtered = filterGroups([group], active)[0] ?? null;
        kept.set(group, filtered);
      }
      if (filtered) shown.push(filtered);
    }
    return shown;
  };
}

export function countMatching(events: readonly LiveEvent[], filter: string): number {
  let count = 0;
  for (const event of events) if (matchesFilter(event, filter)) count += 1;
  return count;
}

export function countMalformed(events: readonly LiveEvent[]): number {
  let count = 0;
  for (const event of events) if (factsOf(event).malformed) count += 1;
  return count;
}

export interface AgentChip {
  id: string;
  label: string;
  count: number;
}

// The five busiest agents over all retained events.
export function topAgents(events: readonly LiveEvent[]): AgentChip[] {
  const counts = new Map<string, number>();
  for (const event of events) {
    const agent = factsOf(event).agent;
    if (agent !== null) counts.set(agent, (counts.get(agent) ?? 0) + 1);
  }
  return topAgentsOf(counts);
}

// The same from the events counted by agent.
export function topAgentsOf(counts: ReadonlyMap<string, number>): AgentChip[] {
  return [...counts]
    .sort(([a, n], [b, m]) => m - n || collator.compare(a, b))
    .slice(0, 5)
    .map(([agent, count]) => ({ id: agentFilterId(agent), label: agent, count }));
}

// ---- rows -----------------------------------------------------------------------------------

// Each row carries the key that stays with it when rows are added or move (see rowKey).
export type StreamRow =
  | { type: 'group'; group: TaskGroup; key: string }
  | { type: 'event'; group: TaskGroup; event: LiveEvent; key: string };

// In headers mode every group is drawn closed; the user's toggles still count once it ends.
export function isCollapsed(group: TaskGroup, collapsed: ReadonlySet<string>, mode: LoadMode): boolean {
  return mode === 'headers' || collapsed.has(group.id);
}

function groupRows(group: TaskGroup, closed: boolean, mode: LoadMode): StreamRow[] {
  const rows: StreamRow[] = [{ type: 'group', group, key: group.id }];
  if (closed) return rows;
  const events = mode === 'sampled' ? group.events.slice(-SAMPLED_EVENTS_PER_GROUP) : group.events;
  for (const event of events) rows.push({ type: 'event', group, event, key: eventRowKey(group, event) });
  return rows;
}

export function buildRows(groups: readonly TaskGroup[], collapsed: ReadonlySet<string>, mode: LoadMode): StreamRow[] {
  return groups.flatMap((group) => groupRows(group, isCollapsed(group, collapsed, mode), mode));
}

// buildRows over a live grouping: the rows of a group that did not change are the rows it had.
export function createRowBuilder(): typeof buildRows {
  let forMode: LoadMode | null = null;
  let kept = new WeakMap<TaskGroup, { closed: boolean; rows: StreamRow[] }>();
  return (groups, collapsed, mode) => {
    if (mode !== forMode) {
      forMode = mode;
      kept = new WeakMap();
    }
    const rows: StreamRow[] = [];
    for (const group of groups) {
      const closed = isCollapsed(group, collapsed, mode);
      let entry = kept.get(group);
      if (!entry || entry.closed !== closed) {
        entry = { closed, rows: groupRows(group, closed, mode) };
        kept.set(group, entry);
      }
      for (const row of entry.rows) rows.push(row);
    }
    return rows;
  };
}

function eventRowKey(group: TaskGroup, event: LiveEvent): string {
  return `${group.id}\u0000${event.sequence ?? event.receivedAtMs}`;
}

// A key that stays with its row when rows are added or move, so React keeps its element.
export function rowKey(row: Pick<StreamRow, 'type' | 'group'> & { event?: LiveEvent }): string {
  if (row.type === 'group' || !row.event) return row.group.id;
  return eventRowKey(row.group, row.event);
}

export function loadMeterText(mode: LoadMode, perSecond: number, retained: number, total: number): string {
  switch (mode) {
    case 'full':
      return '<10 ev/s · full rows';
    case 'grouped':
      return '10-30 ev/s · grouped bursts';
    case 'headers':
      return '30-60 ev/s · grouped headers';
    case 'sampled':
      return `sampled view · ${perSecond} ev/s · retained ${retained}/${total}`;
  }
}

export function loadMeterHeading(mode: LoadMode): string {
  return mode === 'full' ? 'full fidelity' : 'high-load mode';
}

// ---- follow mode ----------------------------------------------------------------------------

export interface FollowState {
  following: boolean;
  newEvents: number;
  seenTotal: number;
}

export function initialFollow(total: number): FollowState {
  return { following: true, newEvents: 0, seenTotal: total };
}

export type FollowAction =
  | { type: 'total'; total: number }
  | { type: 'scrolled'; atBottom: boolean; byUser: boolean }
  | { type: 'tail' };

// Following is switched off only by a scroll the user made away from the bottom: the list's
// own scrolls to the newest row, and the shifts of rows being measured, land short of the
// bottom whenever a burst adds rows meanwhile, and must not end following.
export function followReducer(state: FollowState, action: FollowAction): FollowState {
  switch (action.type) {
    case 'total': {
      if (action.total <= state.seenTotal) return action.total === state.seenTotal ? state : { ...state, seenTotal: action.total };
      const arrived = action.total - state.seenTotal;
      const newEvents = state.following ? state.newEvents : Math.min(NEW_EVENT_CAP, state.newEvents + arrived);
      return { ...state, newEvents, seenTotal: action.total };
    }
    case 'scrolled':
      if (action.atBottom) {
        return state.following && state.newEvents === 0 ? state : { ...state, following: true, newEvents: 0 };
      }
      return action.byUser && state.following ? { ...state, following: false } : state;
    case 'tail':
      return state.following && state.newEvents === 0 ? state : { ...state, following: true, newEvents: 0 };
  }
}

export function isAtBottom(scrollHeight: number, scrollTop: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight < FOLLOW_THRESHOLD_PX;
}

export function showsTail(state: FollowState): boolean {
  return !state.following || state.newEvents > 0;
}

export function tailText(newEvents: number): string {
  return `↓ ${newEvents > 99 ? '99+' : newEvents} new`;
}
