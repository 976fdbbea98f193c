import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LiveEventHandler } from '../../lib/client';
import type { LiveEvent, LiveEventName, LoadMode } from '../../lib/events';
import { SharedQueue } from '../../lib/queue';
import { createLiveStore } from '../../lib/store';
import {
  arrivalOrder,
  BUILT_IN_FILTERS,
  buildRows,
  countMalformed,
  countMatching,
  createGroupFilter,
  createRowBuilder,
  createStreamGrouper,
  DEFAULT_EVENT_FILTERS,
  eventAgentOf,
  eventKindOf,
  eventTaskIdOf,
  filterGroups,
  followReducer,
  groupEventsByTask,
  initialFollow,
  isAtBottom,
  isCostAnomaly,
  isLowTier,
  isMalformedEvent,
  isTaskEvent,
  loadMeterText,
  showsTail,
  tailText,
  topAgents,
  topAgentsOf,
  MALFORMED_KIND,
  type FollowAction,
  type StreamRow,
  type TaskGroup,
} from './stream';

const T0 = 1_765_000_000_000;
let sequence = 0;

function ev(payload: unknown, receivedAtMs = T0 + sequence * 10, name: LiveEventName = 'qn://bus-event'): LiveEvent {
  sequence += 1;
  return { name, payload, receivedAtMs, source: 'local', sequence };
}

describe('classifiers', () => {
  it.each<[string, unknown, LiveEventName, string, string | null, string | null]>([
    ['kind first', { kind: 'task_claimed', event: 'x', task_id: 'T-1', agent_role: 'C11' }, 'qn://bus-event', 'task_claimed', 'T-1', 'C11'],
    ['blank kind gives way to event', { kind: '  ', event: 'review', to: 'C21' }, 'qn://bus-event', 'review', null, 'C21'],
    ['kind under detail', { detail: { kind: 'fix_blocked', task_id: 'T-2', by: 'C22' } }, 'qn://bus-event', 'fix_blocked', 'T-2', 'C22'],
    ['a numeric task id gives way to a textual id', { task_id: 7, id: 'T-1' }, 'qn://bus-event', 'bus-event', 'T-1', null],
    ['the event name without its prefix', { status: 'done' }, 'qn://task-changed', 'task-changed', null, null],
    ['a payload that is not an object', 'raw text', 'qn://lifecycle-tick', 'lifecycle-tick', null, null],
    ['null', null, 'qn://snapshot', 'snapshot', null, null],
    ['top-level agent keys before detail', { reviewer: 'C21', detail: { agent_role: 'C11' } }, 'qn://bus-event', 'bus-event', null, 'C21'],
  ])('%s', (_name, payload, name, kind, taskId, agent) => {
    const event = ev(payload, T0, name);
    expect([eventKindOf(event), eventTaskIdOf(event), eventAgentOf(event)]).toEqual([kind, taskId, agent]);
  });

  it.each<[unknown, LiveEventName, boolean]>([
    [{ kind: 'task_claimed' }, 'qn://bus-event', true],
    [{ kind: 'task-review' }, 'qn://bus-event', true],
    [{ kind: 'taskforce' }, 'qn://bus-event', false],
    [{ kind: 'fix_blocked' }, 'qn://bus-event', false],
    [{}, 'qn://task-changed', true],
    [{}, 'qn://snapshot', false],
  ])('task event: %j on %s is %s', (payload, name, task) => {
    expect(isTaskEvent(ev(payload, T0, name))).toBe(task);
  });

  it.each<[unknown, boolean]>([
    [{ cost_usd: 0, num_turns: 3 }, true],
    [{ cost_usd: 0 }, false],
    [{ cost_usd: 0.01, num_turns: 3 }, false],
    [{ cost_usd: 0, num_turns: 0 }, false],
    [{ cost_usd: '0', num_turns: 3 }, false],
    [{ session_result: { cost_usd: 0, num_turns: 2 } }, true],
    [{ costUsd: 0, detail: { num_turns: 1 } }, true],
    [{ cost_usd: 0.5, num_turns: 3, costAnomaly: true }, true],
    [{ detail: { cost_anomaly: true } }, true],
    [{ zero_cost_anomaly: 'true' }, false],
    [{ kind: 'Zero-COST-Anomaly' }, true],
    [{ kind: 'cost_anomaly_cleared' }, true],
  ])('cost anomaly: %j is %s', (payload, anomaly) => {
    expect(isCostAnomaly(ev(payload))).toBe(anomaly);
  });

  it.each<[unknown, boolean]>([
    [{ max_allowed_tier: 'L1_PASS' }, true],
    [{ max_allowed_tier: '~runtime_observed' }, true],
    [{ verdict_tier: 'DECLARED_ONLY' }, true],
    [{ detail: { tier: 'l1_pass' } }, true],
    [{ max_allowed_tier: 'L2_PASS' }, false],
    [{ max_allowed_tier: 'FULL_GATE_PASS' }, false],
    [{ max_allowed_tier: 'GOLD' }, false],
    [{ max_allowed_tier: 1 }, false],
    [{}, false],
  ])('low tier: %j is %s', (payload, low) => {
    expect(isLowTier(ev(payload))).toBe(low);
  });

  it.each<[unknown, boolean]>([
    [{ kind: '__desk_malformed_event_line', line_offset: 4, raw: '{oops' }, true],
    [{ malformed: true }, true],
    [{ skipped: true }, true],
    [{ detail: { malformed: true } }, true],
    [{ malformed: 'true' }, false],
    [{ kind: 'task_claimed' }, false],
  ])('malformed: %j is %s', (payload, bad) => {
    expect(isMalformedEvent(ev(payload))).toBe(bad);
  });
});

const summary = (groups: readonly TaskGroup[]) =>
  groups.map((g) => ({ id: g.id, n: g.events.length, kinds: g.kinds, agents: g.agents, latest: g.latestAtMs - T0 }));

describe('groups by task', () => {
  it('orders groups by their newest event, oldest first, ties in order of first appearance', () => {
    const events = [
      ev({ task_id: 'A', kind: 'task_claimed', agent_role: 'C12' }, T0 + 10),
      ev({ task_id: 'B', kind: 'review' }, T0 + 20),
      ev({ kind: 'tick' }, T0 + 25),
      ev({ task_id: 'A', kind: 'fix_blocked', by: 'C21' }, T0 + 50),
      ev({ task_id: 'C', kind: 'task_claimed' }, T0 + 50),
      ev({ task_id: 'B', kind: 'review', to: 'C11' }, T0 + 50),
    ];
    expect(summary(groupEventsByTask(events))).toEqual([
      { id: 'task:workspace', n: 1, kinds: ['tick'], agents: [], latest: 25 },
      { id: 'task:A', n: 2, kinds: ['fix_blocked', 'task_claimed'], agents: ['C12', 'C21'], latest: 50 },
      { id: 'task:B', n: 2, kinds: ['review'], agents: ['C11'], latest: 50 },
      { id: 'task:C', n: 1, kinds: ['task_claimed'], agents: [], latest: 50 },
    ]);
  });

  it('flags cost anomalies and low tiers per group', () => {
    const [a, b] = groupEventsByTask([
      ev({ task_id: 'A', cost_usd: 0, num_turns: 2 }, T0 + 1),
      ev({ task_id: 'B', max_allowed_tier: 'L1_PASS' }, T0 + 2),
    ]);
    expect([a.hasCostAnomaly, a.hasLowTier, b.hasCostAnomaly, b.hasLowTier]).toEqual([true, false, false, true]);
  });
});

describe('the live grouping equals grouping the whole queue again', () => {
  // Payloads cycled through by the batches: several tasks, the workspace group, malformed
  // lines, cost anomalies, low tiers and agents.
  const PAYLOADS: unknown[] = [
    { task_id: 'A', kind: 'task_claimed', agent_role: 'C11' },
    { task_id: 'B', kind: 'review', by: 'C21', max_allowed_tier: 'L1_PASS' },
    { kind: 'tick' },
    { task_id: 'A', kind: 'fix_blocked', cost_usd: 0, num_turns: 3, agent_role: 'C12' },
    { task_id: 'C', kind: MALFORMED_KIND, malformed: true },
    { id: 'B', status: 'claimed' },
    { task_id: 'D', kind: 'task_done', to: 'C11' },
  ];
  // Each case: the queue's limit, the batch sizes in order, and the time step between events
  // (0 gives equal times; a negative step a clock that goes back).
  it.each<[string, number, number[], number]>([
    ['batches that fit the queue', 50, [1, 3, 2, 5], 10],
    ['batches that cut the oldest events', 6, [4, 3, 5, 1, 6, 2], 10],
    ['a batch larger than the queue', 5, [2, 9, 3], 10],
    ['equal times', 7, [3, 3, 4, 2], 0],
    ['a clock that goes back', 8, [5, 4, 6, 3], -7],
  ])('%s', (_name, limit, batches, step) => {
    const group = createStreamGrouper();
    const filter = createGroupFilter();
    const rowsOf = createRowBuilder();
    const active = new Set(DEFAULT_EVENT_FILTERS);
    let queue: LiveEvent[] = [];
    // The queue as the store keeps it, which is what the panel groups.
    let shared = SharedQueue.empty<LiveEvent>(limit);
    let n = 0;
    for (const size of batches) {
      const batch = Array.from({ length: size }, () => {
        n += 1;
        return ev(PAYLOADS[n % PAYLOADS.length], T0 + n * step);
      });
      shared = shared.withNewer(batch);
      queue = [...batch.reverse(), ...queue].slice(0, limit);
      const live = group(shared);
      const events = arrivalOrder(queue);
      const full = groupEventsByTask(events);
      expect(live.groups).toEqual(full);
      expect(live.malformed).toBe(countMalformed(events));
      expect(Object.fromEntries(live.filterCounts)).toEqual(
        Object.fromEntries(BUILT_IN_FILTERS.map(({ id }) => [id, countMatching(events, id)])),
      );
      expect(topAgentsOf(live.agentCounts)).toEqual(topAgents(events));
      const filtered = filter(live.groups, active);
      expect(filtered).toEqual(filterGroups(full, active));
      for (const mode of ['full', 'sampled'] as const) {
        expect(rowShape(rowsOf(filtered, new Set(['task:A']), mode))).toEqual(rowShape(buildRows(filterGroups(full, active), new Set(['task:A']), mode)));
      }
    }
  });

  it('keeps the filtered groups for a new set of the same filters, and filters again for other filters', () => {
    const groups = groupEventsByTask(
      arrivalOrder([ev({ task_id: 'A', kind: 'task_claimed' }), ev({ task_id: 'A', kind: 'note' }), ev({ task_id: 'B', kind: 'note' })].reverse()),
    );
    const filter = createGroupFilter();
    const shown = filter(groups, new Set(DEFAULT_EVENT_FILTERS));
    const again = filter(groups, new Set([...DEFAULT_EVENT_FILTERS].reverse()));
    expect(again).toEqual(filterGroups(groups, new Set(DEFAULT_EVENT_FILTERS)));
    again.forEach((group, i) => expect(group).toBe(shown[i]));
    const other = new Set([DEFAULT_EVENT_FILTERS[0]]);
    expect(filter(groups, other)).toEqual(filterGroups(groups, other));
    expect(filter(groups, new Set(DEFAULT_EVENT_FILTERS))).toEqual(shown);
  });

  it('starts over for a queue of a new start and for events the store did not number', () => {
    const group = createStreamGrouper();
    const first = [ev({ task_id: 'A' }), ev({ task_id: 'B' })].reverse();
    group(first);
    const restarted = [ev({ task_id: 'C' })];
    expect(group(restarted).groups).toEqual(groupEventsByTask(restarted));
    const unnumbered: LiveEvent[] = [{ name: 'qn://bus-event', payload: { task_id: 'Z' }, receivedAtMs: T0, source: 'local' }];
    expect(group(unnumbered).groups).toEqual(groupEventsByTask(unnumbered));
    expect(group([]).groups).toEqual([]);
  });
});

describe('filters', () => {
  const snapshot = ev({ ts: 1 }, T0 + 1, 'qn://snapshot');
  const tick = ev({ path: 'lifecycle/status.json' }, T0 + 2, 'qn://lifecycle-tick');
  const changed = ev({ id: 'T-1', status: 'claimed' }, T0 + 3, 'qn://task-changed');
  const claimed = ev({ task_id: 'T-2', kind: 'task_claimed', agent_role: 'C11' }, T0 + 4);
  const review = ev({ task_id: 'T-2', kind: 'review', agent_role: 'C21' }, T0 + 5);
  const broken = ev({ kind: '__desk_malformed_event_line', line_offset: 9 }, T0 + 6);
  const zeroCost = ev({ task_id: 'T-3', cost_usd: 0, num_turns: 4, agent_role: 'C21' }, T0 + 7);
  const ALL = [snapshot, tick, changed, claimed, review, broken, zeroCost];
  const groups = groupEventsByTask(ALL);
  const shown = (active: Iterable<string>) =>
    filterGroups(groups, new Set(active)).map((g) => [g.id, g.events.map((e) => e.sequence)]);

  it('the defaults show task events and anomalies, hide snapshots and ticks, and keep malformed lines', () => {
    expect(shown(DEFAULT_EVENT_FILTERS)).toEqual([
      ['task:T-1', [changed.sequence]],
      ['task:T-2', [claimed.sequence]],
      ['task:workspace', [broken.sequence]],
      ['task:T-3', [zeroCost.sequence]],
    ]);
    expect(countMalformed(ALL)).toBe(1);
  });

  it('a malformed line stays under any filter, and no filter shows everything', () => {
    expect(shown(['agent:C21'])).toEqual([
      ['task:T-2', [review.sequence]],
      ['task:workspace', [broken.sequence]],
      ['task:T-3', [zeroCost.sequence]],
    ]);
    expect(shown(['agent:nobody'])).toEqual([['task:workspace', [broken.sequence]]]);
    expect(filterGroups(groups, new Set())).toEqual(groups);
  });

  it('a group keeps its place and its summary covers only what passed', () => {
    // X's newest event is hidden by the task filter; X stays after Y, where that event put it.
    const x1 = ev({ task_id: 'X', kind: 'task_claimed', agent_role: 'C11' }, T0 + 1);
    const y = ev({ task_id: 'Y', kind: 'task_claimed' }, T0 + 5);
    const x2 = ev({ task_id: 'X', kind: 'review', agent_role: 'C21', max_allowed_tier: 'L1_PASS' }, T0 + 10);
    const [first, second] = filterGroups(groupEventsByTask([x1, y, x2]), new Set(['kind:task']));
    expect(first.id).toBe('task:Y');
    expect(second).toMatchObject({
      id: 'task:X',
      events: [x1],
      kinds: ['task_claimed'],
      agents: ['C11'],
      latestAtMs: T0 + 1,
      hasLowTier: false,
    });
  });

  it('agent chips: the five busiest, ties by name', () => {
    const many = ['C13', 'C11', 'C12', 'C11', 'C22', 'C21', 'C12', 'CEO', 'C11'].map((agent) => ev({ agent_role: agent }));
    expect(topAgents(many).map((c) => [c.id, c.count])).toEqual([
      ['agent:C11', 3],
      ['agent:C12', 2],
      ['agent:C13', 1],
      ['agent:C21', 1],
      ['agent:C22', 1],
    ]);
  });
});

const rowShape = (rows: readonly StreamRow[]) =>
  rows.map((row) => (row.type === 'group' ? `G:${row.group.taskId}` : `e${row.event.sequence}`));

describe('rows by load mode', () => {
  const ten = Array.from({ length: 10 }, (_, i) => ev({ task_id: 'T-1', kind: 'task_progress', n: i }, T0 + i));
  const groups = groupEventsByTask([...ten, ev({ task_id: 'T-2', kind: 'task_claimed' }, T0 + 20)]);
  const first = ten[0].sequence!;

  it.each<[LoadMode, string[]]>([
    ['full', ['G:T-1', ...ten.map((e) => `e${e.sequence}`), 'G:T-2', `e${first + 10}`]],
    ['grouped', ['G:T-1', ...ten.map((e) => `e${e.sequence}`), 'G:T-2', `e${first + 10}`]],
    ['headers', ['G:T-1', 'G:T-2']],
    ['sampled', ['G:T-1', `e${first + 7}`, `e${first + 8}`, `e${first + 9}`, 'G:T-2', `e${first + 10}`]],
  ])('%s', (mode, shape) => {
    expect(rowShape(buildRows(groups, new Set(), mode))).toEqual(shape);
  });

  it('a collapsed group shows only its header', () => {
    expect(rowShape(buildRows(groups, new Set(['task:T-1']), 'full'))).toEqual(['G:T-1', 'G:T-2', `e${first + 10}`]);
  });

  it('the load meter', () => {
    expect(loadMeterText('full', 3, 3, 3)).toBe('<10 ev/s · full rows');
    expect(loadMeterText('grouped', 12, 40, 40)).toBe('10-30 ev/s · grouped bursts');
    expect(loadMeterText('headers', 44, 90, 90)).toBe('30-60 ev/s · grouped headers');
    expect(loadMeterText('sampled', 300, 10000, 25000)).toBe('sampled view · 300 ev/s · retained 10000/25000');
  });
});

describe('thinning as the live store measures the rate', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
  });
  afterEach(() => vi.useRealTimers());

  // Two seconds of task events at the given rate, spread over four tasks, through the store.
  async function streamAt(perSecond: number) {
    const store = createLiveStore(null);
    let handler: LiveEventHandler | null = null;
    store.getState().start({
      kind: 'local',
      snapshot: () => new Promise(() => {}),
      subscribe: (h) => {
        handler = h;
        return Promise.resolve(() => {});
      },
    });
    await vi.advanceTimersByTimeAsync(0);
    const count = perSecond * 2;
    for (let i = 0; i < count; i++) {
      const payload = { task_id: `T-${i % 4}`, kind: 'task_progress', n: i };
      handler!({ name: 'qn://bus-event', payload, receivedAtMs: T0 + Math.floor((i * 1000) / perSecond), source: 'local' });
    }
    await vi.advanceTimersByTimeAsync(100);
    const { eventQueue, eventRate } = store.getState();
    const groups = filterGroups(groupEventsByTask([...eventQueue].reverse()), new Set(DEFAULT_EVENT_FILTERS));
    const rows = buildRows(groups, new Set(), eventRate.mode);
    return {
      mode: eventRate.mode,
      groupRows: rows.filter((r) => r.type === 'group').length,
      eventRows: rows.filter((r) => r.type === 'event').length,
      count,
    };
  }

  it.each<[number, LoadMode, (count: number) => number]>([
    [5, 'full', (count) => count],
    [15, 'grouped', (count) => count],
    [45, 'headers', () => 0],
    [80, 'sampled', () => 4 * 3],
  ])('%i events a second: %s', async (perSecond, mode, eventRows) => {
    const seen = await streamAt(perSecond);
    expect(seen).toEqual({ mode, groupRows: 4, eventRows: eventRows(seen.count), count: seen.count });
  });
});

describe('follow mode and the new-events counter', () => {
  const run = (actions: FollowAction[], start = initialFollow(0)) => actions.reduce(followReducer, start);
  const userUp: FollowAction = { type: 'scrolled', atBottom: false, byUser: true };

  it('the list scrolling itself short of the bottom does not end following', () => {
    const state = run([
      { type: 'total', total: 40 },
      { type: 'scrolled', atBottom: false, byUser: false },
      { type: 'total', total: 340 },
      { type: 'scrolled', atBottom: false, byUser: false },
    ]);
    expect(state).toEqual({ following: true, newEvents: 0, seenTotal: 340 });
    expect(showsTail(state)).toBe(false);
  });

  it('the user scrolling up ends it; what arrives then is counted, capped at 999', () => {
    const away = run([{ type: 'total', total: 10 }, userUp, { type: 'total', total: 160 }]);
    expect(away).toMatchObject({ following: false, newEvents: 150 });
    expect(tailText(away.newEvents)).toBe('↓ 99+ new');
    expect(showsTail(away)).toBe(true);
    expect(run([{ type: 'total', total: 1_010 }], away).newEvents).toBe(999);
    expect(tailText(42)).toBe('↓ 42 new');
  });

  it('back at the bottom, or the tail button, resets the counter and follows again', () => {
    const away = run([userUp, { type: 'total', total: 5 }]);
    for (const back of [{ type: 'scrolled', atBottom: true, byUser: true } as const, { type: 'tail' } as const]) {
      const state = followReducer(away, back);
      expect(state).toEqual({ following: true, newEvents: 0, seenTotal: 5 });
      expect(showsTail(state)).toBe(false);
    }
  });

  it('the first display counts nothing that came before', () => {
    expect(run([{ type: 'total', total: 500 }], initialFollow(500))).toEqual(initialFollow(500));
  });

  it.each([
    [1000, 929, 0, true],
    [1000, 928, 0, false],
    [1000, 500, 429, true],
    [1000, 0, 1000, true],
  ])('height %i, top %i, view %i: at the bottom is %s (72 px left is not)', (height, top, view, bottom) => {
    expect(isAtBottom(height, top, view)).toBe(bottom);
  });
});
