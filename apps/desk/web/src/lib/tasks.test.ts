import { describe, expect, it, vi } from 'vitest';
import { workAttention } from './freshness';
import { pushedStore } from '../testing/pushedStore';
import { seededRandom } from '../testing/random';
import type { LiveEvent } from './events';
import shared from '../../../../../tests/cases/task-rules.json';
import {
  authoritativeTierOf,
  buildDispatchCard,
  buildLanes,
  createLaneBuilder,
  canonicalTier,
  cardKeysOf,
  cardLiveness,
  isReviewerAuthor,
  laneIdOf,
  normalizeTaskStatus,
  statusGlyph,
  tierHintOf,
  tierPips,
  tierRank,
  isPassingVerdict,
  TIERS,
  verdictOf,
  type DispatchCard,
  type TaskStatus,
} from './tasks';

const bus = (payload: unknown): LiveEvent => ({ name: 'qn://bus-event', payload, receivedAtMs: 0, source: 'local' });
const verdict = (by: string, value = 'pass', extra: Record<string, unknown> = {}) =>
  bus({ kind: 'task_finalized_review', verdict: value, by, ...extra });

const T0 = 1_765_000_000_000;

describe('normalizeTaskStatus', () => {
  // Status texts as records hold them are among the cases shared with the bridge, below.
  it.each([
    ['', 'open'],
    [null, 'open'],
    [3, 'open'],
    [{ status: 'done' }, 'open'],
  ])('%j is %s', (input, expected) => {
    expect(normalizeTaskStatus(input)).toBe(expected);
  });

  it.each([
    ['done', true, '✓'],
    ['done', false, '?'],
    ['in_review', false, '◉'],
    ['claimed', false, '◐'],
    ['open', false, '○'],
  ] as const)('glyph of %s (verified %s) is %s', (status, verified, glyph) => {
    expect(statusGlyph(status, verified)).toBe(glyph);
  });
});

describe('verdictOf', () => {
  // What bus payloads carry is among the cases shared with the bridge, below.
  it.each([null, 'text', 7, [], {}])('none for the non-event %j', (event) => {
    expect(verdictOf(event)).toBeNull();
  });
});

describe('isReviewerAuthor', () => {
  // Authors' texts are among the cases shared with the bridge, below.
  it.each([
    [null, false],
    [2, false],
  ])('%j is a reviewer: %s', (by, expected) => {
    expect(isReviewerAuthor(by)).toBe(expected);
  });

  it('gives the same answer on repeated calls', () => {
    expect([1, 2, 3].map(() => isReviewerAuthor('C2_Code_Reviewer_1'))).toEqual([true, true, true]);
  });
});

// The cases the bridge's tests read too: the page must judge a task as the bridge's report does.
describe('the cases shared with the bridge', () => {
  const named = <T extends { note?: string }>(cases: readonly T[], input: (c: T) => unknown) =>
    cases.map((c) => [c.note ?? JSON.stringify(input(c)), c] as const);

  it('name the ladder', () => {
    expect(TIERS).toEqual(shared.ladder);
  });

  it.each(named(shared.statuses, (c) => c.record))('status: %s', (_name, c) => {
    expect(buildDispatchCard(null, c.record, []).status).toBe(c.status);
  });

  it.each(named(shared.verdicts, (c) => c.event))('verdict: %s', (_name, c) => {
    const record = verdictOf(bus(c.event));
    const want = c.verdict;
    expect(record).toEqual(want === null ? null : { verdict: want.verdict, by: want.by, reviewMode: want.review_mode });
    if (record !== null && want !== null) expect(isPassingVerdict(record.verdict)).toBe(want.passes);
  });

  it.each(named(shared.reviewers, (c) => c.by))('reviewer: %s', (_name, c) => {
    expect(isReviewerAuthor(c.by)).toBe(c.reviewer);
  });

  it.each(named(shared.tiers, (c) => c.task))('tier: %s', (_name, c) => {
    expect(buildDispatchCard(null, c.task, c.events.map(bus)).tierHint.tier).toBe(c.tier);
  });
});

describe('the tier ladder', () => {
  it.each([
    ['DECLARED_ONLY', 0, 0, 'DECLARED_ONLY'],
    ['RUNTIME_OBSERVED', 1, 1, 'RUNTIME_OBSERVED'],
    ['L1_PASS', 2, 2, 'L1_PASS'],
    ['L2_PASS', 3, 3, 'L2_PASS'],
    ['FULL_GATE_PASS', 4, 5, 'FULL_GATE_PASS'],
    ['CANONICAL_VERIFIED', 5, 6, 'CANONICAL_VERIFIED'],
    ['~L1_PASS', 2, 2, 'UNRESOLVED'],
    ['l1_pass', 2, 2, 'UNRESOLVED'],
    ['~full_gate_pass', 4, 5, 'UNRESOLVED'],
    ['~~L1_PASS', null, 0, 'UNRESOLVED'],
    [' L1_PASS', null, 0, 'UNRESOLVED'],
    ['UNRESOLVED', null, 0, 'UNRESOLVED'],
    ['L3_PASS', null, 0, 'UNRESOLVED'],
    ['', null, 0, 'UNRESOLVED'],
    [null, null, 0, 'UNRESOLVED'],
    [2, null, 0, 'UNRESOLVED'],
  ])('%j ranks %s, fills %s pips, and is canonically %s', (tier, rank, pips, canonical) => {
    expect(tierRank(tier)).toBe(rank);
    expect(tierPips(tier)).toBe(pips);
    expect(canonicalTier(tier)).toBe(canonical);
  });
});

describe('laneIdOf', () => {
  it.each([
    ['VELMAR:C1_Engineer_1', 'C1'],
    ['C1_Engineer_2', 'C1'],
    ['velmar:B2_Architect', 'B2'],
    ['C11', 'C11'],
    ['VELMAR:', 'unassigned'],
    ['VELMAR:_x', 'unassigned'],
    ['_lead', 'unassigned'],
    ['VELMAR:VELMAR:C1', 'VELMAR:C1'],
    ['XVELMAR:C1', 'XVELMAR:C1'],
    ['unassigned', 'unassigned'],
    ['', 'unassigned'],
    [null, 'unassigned'],
  ])('%j is the lane %s', (assignee, lane) => {
    expect(laneIdOf(assignee)).toBe(lane);
  });
});

describe('cardLiveness', () => {
  it.each([
    ['claimed', 900, {}, 'LIVE'],
    ['claimed', 901, {}, 'SUSPECT_STALL'],
    ['claimed', undefined, { state_detail: 'claimed' }, 'SUSPECT_STALL'],
    ['claimed', undefined, { state_detail: 'working' }, 'LIVE'],
    ['claimed', 5, { state_detail: 'claimed' }, 'LIVE'],
    ['claimed', undefined, null, 'LIVE'],
    ['in_review', 5000, {}, 'OK_IDLE'],
    ['open', undefined, { state_detail: 'claimed' }, 'OK_IDLE'],
    ['done', 99999, {}, 'OK_IDLE'],
  ] as const)('%s with age %s and agent %j is %s', (status, age, agent, expected) => {
    expect(cardLiveness(status, age, agent)).toBe(expected);
  });
});

describe('tierHintOf', () => {
  const hint = (status: TaskStatus, exitCode: number | null, events: LiveEvent[]) => {
    const records = events.map(verdictOf);
    const anyVerdict = records.some((r) => r !== null);
    const passing = records.some((r) => r !== null && ['pass', 'done'].includes(r.verdict.toLowerCase()));
    const info = tierHintOf(status, exitCode, events, anyVerdict, passing);
    return [info.tier, info.pips, info.missingConditions, info.source];
  };

  it.each([
    ['two reviewers', 'done', 0, [verdict('C2_Code_Reviewer_1'), verdict('C2_Code_Reviewer_2')], ['L2_PASS', 3, ['authoritative verify-mainline-tier report'], 'hint']],
    ['one dual verdict', 'in_review', null, [verdict('A1', 'PASS', { review_mode: 'dual' })], ['L2_PASS', 3, ['authoritative verify-mainline-tier report'], 'hint']],
    ['an architect and a reviewer count once', 'done', 0, [verdict('B2_Architect_1'), verdict('reviewer')], ['L1_PASS', 2, ['second independent reviewer'], 'hint']],
    ['one reviewer twice', 'done', 0, [verdict('C2'), verdict('C2', 'done')], ['L1_PASS', 2, ['second independent reviewer'], 'hint']],
    ['a failing second reviewer', 'done', 0, [verdict('C2'), verdict('B2', 'fail')], ['L1_PASS', 2, ['second independent reviewer'], 'hint']],
    ['a passing verdict with a failed exit', 'done', 1, [verdict('C2')], ['L1_PASS', 2, ['second independent reviewer'], 'hint']],
    ['done without verdict events', 'done', 0, [bus({ kind: 'task_done' })], ['RUNTIME_OBSERVED', 1, ['finalize-review verdict event'], 'hint']],
    ['done with only a failing verdict', 'done', 0, [verdict('C2', 'fail')], ['RUNTIME_OBSERVED', 1, ['review verdict event'], 'hint']],
    ['claimed without events', 'claimed', null, [], ['RUNTIME_OBSERVED', 1, ['review verdict event'], 'hint']],
    ['open with an exit code', 'open', 2, [], ['RUNTIME_OBSERVED', 1, ['review verdict event'], 'hint']],
    ['open with an event', 'open', null, [bus({ kind: 'note' })], ['RUNTIME_OBSERVED', 1, ['review verdict event'], 'hint']],
    ['open with nothing', 'open', null, [], ['DECLARED_ONLY', 0, ['runtime footprint', 'review verdict event'], 'hint']],
  ] as const)('%s', (_name, status, exitCode, events, expected) => {
    expect(hint(status, exitCode, [...events])).toEqual(expected);
  });

  it('reads events that are not a list as none', () => {
    expect(tierHintOf('open', null, 'nonsense' as unknown as LiveEvent[], false, false).tier).toBe('DECLARED_ONLY');
  });
});

describe('authoritativeTierOf', () => {
  it.each([
    [
      'a full report',
      { max_allowed_tier: 'FULL_GATE_PASS', allowed_tier_explanation: 'gate passed', missing_conditions: ['canonical merge'] },
      { tier: 'FULL_GATE_PASS', source: 'authoritative', pips: 5, tooltip: 'gate passed', missingConditions: ['canonical merge'] },
    ],
    [
      'a provisional name',
      { max_allowed_tier: '~FULL_GATE_PASS', allowed_tier_explanation: '  ' },
      { tier: 'UNRESOLVED', source: 'authoritative', pips: 0, tooltip: 'authoritative verify-mainline-tier report', missingConditions: [] },
    ],
    [
      'mixed conditions',
      { max_allowed_tier: 'L1_PASS', missing_conditions: ['a', 3, null, { b: 1 }] },
      { tier: 'L1_PASS', source: 'authoritative', pips: 2, tooltip: 'authoritative verify-mainline-tier report', missingConditions: ['a', '3', 'null', '{"b":1}'] },
    ],
    [
      'conditions that are not a list',
      { max_allowed_tier: 'L2_PASS', missing_conditions: 'x' },
      { tier: 'L2_PASS', source: 'authoritative', pips: 3, tooltip: 'authoritative verify-mainline-tier report', missingConditions: [] },
    ],
    ['no report', null, { tier: 'UNRESOLVED', source: 'authoritative', pips: 0, tooltip: 'authoritative verify-mainline-tier report', missingConditions: [] }],
    ['a text', 'L1_PASS', { tier: 'UNRESOLVED', source: 'authoritative', pips: 0, tooltip: 'authoritative verify-mainline-tier report', missingConditions: [] }],
  ])('%s', (_name, report, expected) => {
    expect(authoritativeTierOf(report)).toEqual(expected);
  });
});

describe('buildDispatchCard', () => {
  it('falls back for every missing field of a partial record', () => {
    const card = buildDispatchCard(null, {}, undefined);
    expect(card).toMatchObject({
      id: 'unknown-task',
      title: 'Untitled dispatch',
      assignee: 'unassigned',
      laneId: 'unassigned',
      status: 'open',
      displayStatus: 'open',
      events: [],
      hasAnyVerdict: false,
      hasPassingVerdict: false,
      liveness: 'OK_IDLE',
    });
    for (const key of ['updatedAt', 'logActivitySec', 'turns', 'backend', 'exitCode', 'mainLineId'] as const) {
      expect(card[key]).toBeUndefined();
    }
  });

  it.each([
    ['id before task_id', { id: ' T-1 ', task_id: 'T-2' }, 'id', 'T-1'],
    ['task_id when id is blank', { id: ' ', task_id: 'T-2' }, 'id', 'T-2'],
    ['state when status is absent', { state: 'Working' }, 'status', 'claimed'],
    ['status before state', { status: 'review', state: 'done' }, 'status', 'in_review'],
    ['updated_at then claimed_at', { claimed_at: 'c', updated_at: 'u' }, 'updatedAt', 'u'],
    ['a numeric update time is no text', { updatedAt: 17, claimed_at: 'c' }, 'updatedAt', 'c'],
    ['turns from the result', { result: { num_turns: 12 } }, 'turns', 12],
    ['exit code from the session result', { sessionResult: { exitCode: 3 } }, 'exitCode', 3],
    ['a textual exit code is none', { exit_code: '0' }, 'exitCode', undefined],
    ['the main line from a gate id', { gate_id: 'ML-1', parentId: 'P' }, 'mainLineId', 'ML-1'],
    ['the main line from the parent', { parentId: 'P-9' }, 'mainLineId', 'P-9'],
  ])('%s', (_name, base, field, expected) => {
    expect(buildDispatchCard(null, base, [])[field as keyof DispatchCard]).toEqual(expected);
  });

  it.each([
    ['the agent short code', { short: 'C11', full: 'C11_Engineer' }, {}, 'C11'],
    ['the role id without a short code', { full: 'B2_Architect' }, {}, 'B2_Architect'],
    ['the task addressee before the agent', { short: 'C11' }, { to: 'VELMAR:C1_Engineer_1' }, 'VELMAR:C1_Engineer_1'],
  ])('the assignee is %s', (_name, agent, base, expected) => {
    expect(buildDispatchCard(agent, base, []).assignee).toBe(expected);
  });

  it.each([
    ['the agent backend', { backend: 'codex', route: { backend: 'claude' } }, 'codex'],
    ['the route backend when the agent has none', { backend: null, route: { backend: 'kimi' } }, 'kimi'],
    ['none without an agent', null, undefined],
  ])('the backend is %s', (_name, agent, expected) => {
    expect(buildDispatchCard(agent, { backend: 'from-task' }, []).backend).toBe(expected);
  });

  it.each([
    ['verified', { status: 'done', exit_code: 0 }, [verdict('C2_Code_Reviewer_1')], 'done', 'L1_PASS'],
    ['done without a verdict', { status: 'done', exit_code: 0 }, [], 'done?', 'RUNTIME_OBSERVED'],
    ['done with a failed exit', { status: 'done', exit_code: 1 }, [verdict('C2')], 'done?', 'L1_PASS'],
    ['done with a failing verdict', { status: 'done', exit_code: 0 }, [verdict('C2', 'reject')], 'done?', 'RUNTIME_OBSERVED'],
  ])('a %s task shows %s', (_name, base, events, displayStatus, tier) => {
    const card = buildDispatchCard(null, base, events);
    expect([card.displayStatus, card.tierHint.tier]).toEqual([displayStatus, tier]);
  });

  it('takes the activity age from the task before the agent, and claims for an agent in the claimed state', () => {
    const agent = { state_detail: 'claimed', log_activity_sec: 50 };
    expect(buildDispatchCard(agent, { logActivitySec: 1000 }, [])).toMatchObject({ status: 'claimed', logActivitySec: 1000, liveness: 'SUSPECT_STALL' });
    expect(buildDispatchCard(agent, {}, [])).toMatchObject({ status: 'claimed', logActivitySec: 50, liveness: 'LIVE' });
  });
});

describe('buildLanes', () => {
  const snapshot = {
    agents: [
      { short: 'C11', state_detail: 'claimed', log_activity_sec: 30, backend: 'codex', current_task: { task_id: 'T-2', title: 'Snapshot title', status: 'claimed' } },
      { short: 'C1', current_task: { id: 'T-1', title: 'First', status: 'done' } },
      { short: 'B2', current_task: null },
      { short: 'A1', current_task: { title: 'no id' } },
      { short: 'A2', current_task: ['T-9'] },
      'not an agent',
      null,
    ],
  };
  const summary = (lanes: ReturnType<typeof buildLanes>) => lanes.map((lane) => [lane.id, lane.cards.map((card) => card.id)]);

  it('gives a card per held task, in lanes by lane id', () => {
    expect(summary(buildLanes(snapshot, new Map(), new Map()))).toEqual([
      ['C1', ['T-1']],
      ['C11', ['T-2']],
    ]);
  });

  it('lays a pushed change over the held task: its null title clears the title, its addressee moves the card', () => {
    const deltas = new Map([['T-2', { id: 'T-2', title: null, to: 'C1_Engineer_1', status: 'in_review' }]]);
    const lanes = buildLanes(snapshot, deltas, new Map());
    expect(summary(lanes)).toEqual([['C1', ['T-2', 'T-1']]]);
    expect(lanes[0].cards[0]).toMatchObject({ title: 'Untitled dispatch', status: 'in_review', backend: 'codex', logActivitySec: 30 });
  });

  it('adds tasks known only from pushes, and orders cards by status then id', () => {
    const deltas = new Map<string, unknown>([
      ['T-10', { id: 'T-10', to: 'C1_x', status: 'open' }],
      ['T-3', { id: 'T-3', to: 'VELMAR:C1_y', status: 'claimed' }],
      ['T-4', { id: 'T-4', to: 'C1', status: 'review' }],
      ['T-5', 'not an object'],
    ]);
    expect(summary(buildLanes(snapshot, deltas, new Map()))).toEqual([
      ['C1', ['T-3', 'T-4', 'T-10', 'T-1']],
      ['C11', ['T-2']],
      ['unassigned', ['unknown-task']],
    ]);
  });

  it('lets a later agent holding the same task replace the earlier card in its place', () => {
    const doc = {
      agents: [
        { short: 'C1', current_task: { task_id: 'T-1' } },
        { short: 'C2', current_task: { task_id: 'T-2' } },
        { short: 'C3', current_task: { task_id: 'T-1', to: 'C1_z' } },
      ],
    };
    const lanes = buildLanes(doc, new Map(), new Map());
    expect(summary(lanes)).toEqual([
      ['C1', ['T-1']],
      ['C2', ['T-2']],
    ]);
    expect(lanes[0].cards[0].assignee).toBe('C1_z');
  });

  it('hands each card its own retained events', () => {
    const events = new Map([['T-1', [verdict('C2'), bus({ kind: 'note' })]]]);
    const lanes = buildLanes(snapshot, new Map(), events);
    expect(lanes.map((lane) => lane.cards[0].events.length)).toEqual([2, 0]);
    expect(lanes[0].cards[0].hasPassingVerdict).toBe(true);
  });

  it.each([
    ['no snapshot', null],
    ['an error-only snapshot', { error: 'boom' }],
    ['agents that are not a list', { agents: { C1: { current_task: { task_id: 'T-1' } } } }],
    ['a text', 'agents'],
    ['an array', [{ current_task: { task_id: 'T-1' } }]],
  ])('builds no lanes from %s', (_name, doc) => {
    expect(buildLanes(doc, new Map(), new Map())).toEqual([]);
  });

  it('still builds the pushed cards when the snapshot failed, and takes maps that are not maps as empty', () => {
    const deltas = new Map([['T-7', { id: 'T-7', to: 'C2' }]]);
    expect(summary(buildLanes({ error: 'boom' }, deltas, null))).toEqual([['C2', ['T-7']]]);
    const notMaps = { get: () => { throw new Error('not a map'); } } as unknown as Map<string, unknown>;
    expect(summary(buildLanes(snapshot, notMaps, notMaps as Map<string, LiveEvent[]>))).toHaveLength(2);
  });
});

describe('lanes built batch by batch equal lanes built afresh', () => {
  // Fed through the real store, so the maps share what each batch left alone, as in the page.
  it('over a run of snapshots, task changes and task events', () => {
    const { store, push } = pushedStore();
    const agentsAt = (n: number) => ({
      agents: [
        { short: 'C11', current_task: { task_id: `T-${n % 5}`, title: 'held', status: 'claimed' } },
        { short: 'C1', current_task: { id: 'T-1', status: 'done' } },
        // Held tasks whose cards tie on status and id with each other and with the pushed task
        // "X": the order the cards were collected in decides.
        { short: 'C1', current_task: { task_id: 'H-2', id: 'X', status: 'open' } },
        { short: 'C1', current_task: { task_id: 'H-1', id: 'X', status: 'open' } },
      ],
    });
    const live = createLaneBuilder();
    const STATUSES = ['claimed', 'in_review', 'open', 'done', 'working'];
    for (let step = 0; step < 40; step++) {
      vi.useFakeTimers();
      for (let i = 0; i < 1 + (step % 4); i++) {
        const n = step * 5 + i;
        const at = T0 + n;
        if (n % 11 === 0) push({ name: 'qn://snapshot', payload: agentsAt(n), receivedAtMs: at, source: 'local' });
        push({
          name: 'qn://task-changed',
          payload: n % 13 === 0 ? { id: 'X', status: 'open', to: 'C1' } : { id: `T-${n % 9}`, status: STATUSES[n % 5], to: n % 3 ? 'C1_Engineer_1' : 'C2_Reviewer_1' },
          receivedAtMs: at,
          source: 'local',
        });
        if (n % 2) push({ name: 'qn://bus-event', payload: { task_id: `T-${n % 9}`, kind: 'dual_review_verdict_1', verdict: 'pass', by: 'C2_Code_Reviewer_1' }, receivedAtMs: at, source: 'local' });
      }
      vi.advanceTimersByTime(200);
      vi.useRealTimers();
      const { snapshot, taskDeltas, eventsByTask } = store.getState();
      expect(live(snapshot, taskDeltas, eventsByTask)).toEqual(createLaneBuilder()(snapshot, taskDeltas, eventsByTask));
    }
  });
});

// The cards by task id as their definition reads, built from every task with nothing remembered.
function cardsAfresh(snapshot: unknown, taskDeltas: ReadonlyMap<string, unknown>, eventsByTask: ReadonlyMap<string, readonly LiveEvent[]>) {
  const cards = new Map<string, DispatchCard>();
  const agents = (snapshot as { agents?: unknown } | null)?.agents;
  for (const agent of Array.isArray(agents) ? agents : []) {
    const current = (agent as { current_task?: unknown } | null)?.current_task;
    if (typeof current !== 'object' || current === null || Array.isArray(current)) continue;
    const c = current as Record<string, unknown>;
    const text = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v.trim() : null);
    const taskId = text(c.task_id) ?? text(c.id);
    if (taskId === null) continue;
    const delta = taskDeltas.get(taskId);
    cards.set(taskId, buildDispatchCard(agent, { ...c, ...(delta as object) }, eventsByTask.get(taskId)));
  }
  for (const [taskId, delta] of taskDeltas) {
    if (!cards.has(taskId)) cards.set(taskId, buildDispatchCard(null, typeof delta === 'object' ? delta : {}, eventsByTask.get(taskId)));
  }
  return cards;
}

// The lanes as their definition reads.
function lanesAfresh(snapshot: unknown, taskDeltas: ReadonlyMap<string, unknown>, eventsByTask: ReadonlyMap<string, readonly LiveEvent[]>) {
  const lanes = new Map<string, DispatchCard[]>();
  for (const card of cardsAfresh(snapshot, taskDeltas, eventsByTask).values()) lanes.set(card.laneId, [...(lanes.get(card.laneId) ?? []), card]);
  const order = ['claimed', 'in_review', 'open', 'done'];
  return [...lanes]
    .map(([id, laneCards]) => ({
      id,
      cards: laneCards.sort((a, b) => order.indexOf(a.status) - order.indexOf(b.status) || a.id.localeCompare(b.id)),
    }))
    .sort((a, b) => a.id.localeCompare(b.id));
}

describe('lanes followed batch by batch equal lanes built from every task', () => {
  it.each([1, 2, 3, 4])('random batches through the real store, seed %i', { timeout: 30_000 }, (seed) => {
    const next = seededRandom(seed);
    const pick = <T,>(items: readonly T[]): T => items[Math.floor(next() * items.length)];
    // Ids and lane names that the collator counts as equal although they differ ("é" written as
    // one character and as two), so the collection order decides between them.
    const taskIds = ['T-1', 'T-2', 'T-3', 'T-10', 'T-\u00e9', 'T-e\u0301', 'X', ...Array.from({ length: 40 }, (_, i) => `B-${i}`)];
    const assignees = ['C1_Engineer_1', 'VELMAR:C1_x', 'C2_Reviewer_1', '\u00c5_a', 'A\u030a_b', 'B2', '', undefined];
    const statuses = ['claimed', 'in_review', 'open', 'done', 'working', 'weird', null];
    const { store, push, restart } = pushedStore();
    let agents: unknown[] = [];
    const live = createLaneBuilder();
    const event = (name: LiveEvent['name'], payload: unknown): LiveEvent => ({ name, payload, receivedAtMs: T0, source: 'local' });
    vi.useFakeTimers();
    try {
      for (let step = 0; step < 100; step++) {
        if (step === 50) restart();
        // Mostly small batches, now and then one that touches most tasks at once.
        const size = next() < 0.1 ? 150 : 1 + Math.floor(next() * 6);
        for (let i = 0; i < size; i++) {
          const roll = next();
          if (roll < 0.08) {
            // A new agent list, or the same list again, which the store hands on by identity.
            if (next() < 0.7) {
              agents = Array.from({ length: Math.floor(next() * 6) }, () =>
                next() < 0.15
                  ? { short: 'C9', current_task: pick([null, 'T-1', { title: 'no id' }]) }
                  : { short: pick(['C1', 'C2', 'C11']), state_detail: pick(['claimed', 'idle']), current_task: { task_id: pick(taskIds), id: pick(['X', 'T-e\u0301', undefined]), status: pick(statuses), to: pick(assignees) } },
              );
            }
            push(event('qn://snapshot', { agents }));
          } else if (roll < 0.6) {
            const delta: Record<string, unknown> = { id: pick(taskIds) };
            if (next() < 0.8) delta.status = pick(statuses);
            if (next() < 0.5) delta.to = pick(assignees);
            if (next() < 0.2) delta.exit_code = pick([0, 1]);
            if (next() < 0.2) delta.log_activity_sec = pick([10, 950, 2_000]);
            if (next() < 0.1) delta.id = pick(taskIds);
            push(event('qn://task-changed', next() < 0.05 ? { task_id: pick(taskIds), detail: 'not an object' } : delta));
          } else if (roll < 0.95) {
            push(event('qn://bus-event', { task_id: pick(taskIds), kind: pick(['dual_review_verdict_1', 'note']), verdict: 'pass', by: pick(['C2_Code_Reviewer_1', 'B2']) }));
          } else push(event('qn://lifecycle-tick', { at: step }));
        }
        vi.advanceTimersByTime(200);
        // The lanes are not asked after every batch: a later ask spans several.
        if (next() < 0.3) continue;
        const { snapshot, taskDeltas, eventsByTask } = store.getState();
        const lanes = live(snapshot, taskDeltas, eventsByTask);
        const afresh = lanesAfresh(snapshot, new Map(taskDeltas), new Map(eventsByTask));
        expect(lanes).toEqual(afresh);
        // Each card's key, kept beside the cards, is the task the card was built for.
        const byTask = cardsAfresh(snapshot, new Map(taskDeltas), new Map(eventsByTask));
        for (const lane of lanes) {
          const keys = cardKeysOf(lane)!;
          expect(new Set(keys).size).toBe(lane.cards.length);
          expect(keys.map((key) => byTask.get(key))).toEqual(lane.cards);
        }
        // The stall count kept per card list, against counting the fresh lanes' cards.
        expect(workAttention(lanes, 0)).toEqual(workAttention(afresh.map((lane) => ({ cards: [...lane.cards] })), 0));
        expect(live(snapshot, taskDeltas, eventsByTask)).toBe(lanes);
      }
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps the lanes and cards a batch did not touch, by identity', () => {
    const { store, push } = pushedStore();
    const live = createLaneBuilder();
    const changed = (id: string, to: string): LiveEvent => ({ name: 'qn://task-changed', payload: { id, to, status: 'open' }, receivedAtMs: T0, source: 'local' });
    vi.useFakeTimers();
    try {
      ['T-1', 'T-2', 'T-3'].forEach((id) => push(changed(id, 'C1')));
      push(changed('T-9', 'C2'));
      vi.advanceTimersByTime(200);
      let s = store.getState();
      const before = live(s.snapshot, s.taskDeltas, s.eventsByTask);
      push(changed('T-2', 'C1'));
      vi.advanceTimersByTime(200);
      s = store.getState();
      const after = live(s.snapshot, s.taskDeltas, s.eventsByTask);
      expect(after[1]).toBe(before[1]);
      expect(after[0]).not.toBe(before[0]);
      expect([after[0].cards[0], after[0].cards[2]]).toEqual([before[0].cards[0], before[0].cards[2]]);
      expect(after[0].cards[0]).toBe(before[0].cards[0]);
      expect(after[0].cards[1]).not.toBe(before[0].cards[1]);
    } finally {
      vi.useRealTimers();
    }
  });
});
