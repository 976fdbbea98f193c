import { describe, expect, it } from 'vitest';
import {
  ageLabelOf,
  buildAgentCard,
  buildAgentCards,
  filterRoster,
  groupAgentCards,
  resolveSelection,
  roleTierOf,
  rosterAlerts,
  rosterFreshness,
  stateChipStatus,
  type AgentCard,
  type RosterFreshness,
} from './roster';

const FRESH = rosterFreshness(4, true);
const STALE = rosterFreshness(901, true);
const DEAD = rosterFreshness(4, false);

// A healthy working agent: live, fresh, on a known provider; each case changes what it tests.
function agent(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    short: 'C11',
    full: 'C1_Engineer_1',
    state: 'working',
    state_detail: 'active_output',
    route: { provider: 'claude', backend: 'claude-cli', backend_source: 'policy', model: 'opus' },
    liveness: 'live',
    log_activity_sec: 120,
    output_tokens_30m: 5_000,
    pending: 0,
    has_blocked_queue: false,
    current_task: { task_id: 'T-7', title: 'wire the lanes' },
    fallbacks: [],
    alive: true,
    ...overrides,
  };
}

const card = (overrides: Record<string, unknown> = {}, fresh: RosterFreshness = FRESH) =>
  buildAgentCard(agent(overrides), fresh);

describe('role tiers of the standard roster', () => {
  it.each([
    ['CEO', 'A1_CEO', 'coordinator'],
    ['COO', 'A2_COO', 'coordinator'],
    ['CAO', 'A3_CAO', 'coordinator'],
    ['CQO', 'A4_CQO', 'coordinator'],
    ['CTO', 'A6_CTO', 'other'],
    ['CHR', 'A5_CHR', 'other'],
    ['B11', 'B1_PM_1', 'coordinator'],
    ['B21', 'B2_Architect_1', 'reviewer'],
    ['B22', 'B2_Architect_2', 'reviewer'],
    ['C11', 'C1_Engineer_1', 'builder'],
    ['C12', 'C1_Engineer_2', 'builder'],
    ['C13', 'C1_Engineer_3', 'builder'],
    ['C21', 'C2_Code_Reviewer_1', 'reviewer'],
    ['C22', 'C2_Code_Reviewer_2', 'reviewer'],
    ['D11', 'D1_Validator_1', 'other'],
    ['D21', 'D2_Fact_Extractor_1', 'other'],
    ['D31', 'D3_Fact_Director_1', 'coordinator'],
  ])('%s (%s) is %s', (short, full, tier) => {
    expect(roleTierOf(`${short} ${full}`)).toBe(tier);
  });
});

describe('activity age', () => {
  it.each([
    [null, 'na', 'age: NA'],
    [-30, 'fresh', 'updated -30s ago'],
    [59.4, 'fresh', 'updated 59s ago'],
    [90, 'fresh', 'updated 2m ago'],
    [7_200, 'fresh', 'updated 2.0h ago'],
    [7_201, 'warn', 'WARN >2h (2.0h)'],
    [9_000, 'warn', 'WARN >2h (2.5h)'],
    [21_600, 'warn', 'WARN >2h (6.0h)'],
    [21_601, 'critical', 'CRITICAL >6h (6.0h)'],
    [39_600, 'critical', 'CRITICAL >6h (11h)'],
  ])('%s s is %s and reads %s', (seconds, band, label) => {
    const built = card({ log_activity_sec: seconds });
    expect(built.ageBand).toBe(band);
    expect(built.ageLabel).toBe(label);
    expect(ageLabelOf(seconds)).toBe(label);
  });
});

describe('tone, label and reasons in their precedence', () => {
  const LIVE_REASONS = ['AgentView.liveness=live', 'fresh <=2h', 'known provider', 'snapshot not stale/dead'];
  it.each<[string, Record<string, unknown>, RosterFreshness, string, string, string[]]>([
    ['a healthy working agent', {}, FRESH, 'live', 'LIVE', LIVE_REASONS],
    ['a snapshot of no known age', {}, rosterFreshness(null, null), 'live', 'LIVE', LIVE_REASONS],
    ['an idle agent', { liveness: 'ok_idle', state: 'idle', current_task: null, state_detail: 'idle' }, FRESH, 'neutral', 'OK_IDLE', []],
    ['no liveness text at all', { liveness: 7, state: 'idle', current_task: null, state_detail: 'idle' }, FRESH, 'neutral', 'UNKNOWN', []],
    ['critical age beats live liveness', { log_activity_sec: 21_601 }, FRESH, 'red', 'CRITICAL', ['CRITICAL >6h stale']],
    [
      'critical with a stall reads STALL and stops before the amber reasons',
      { log_activity_sec: 30_000, liveness: 'suspect_stall', route: { provider: 'unknown' }, has_blocked_queue: true },
      STALE,
      'red',
      'STALL',
      ['snapshot freshness=stale', 'CRITICAL >6h stale', 'SUSPECT_STALL from AgentView.liveness', 'blocked queue signal'],
    ],
    [
      'zero output with no age',
      { log_activity_sec: null, output_tokens_30m: 0 },
      FRESH,
      'amber',
      'SUSPECT_ZERO',
      ['activity age NA', 'SUSPECT_ZERO candidate'],
    ],
    ['a stale snapshot', {}, STALE, 'amber', 'STALE SNAPSHOT', ['snapshot freshness=stale']],
    ['a dead kernel', {}, DEAD, 'amber', 'KERNEL_DEAD', ['snapshot freshness=dead (manager_alive=false)']],
    [
      'a dead kernel outranks every other amber label',
      { liveness: 'suspect_stall', output_tokens_30m: 0, log_activity_sec: 8_000 },
      DEAD,
      'amber',
      'KERNEL_DEAD',
      [
        'snapshot freshness=dead (manager_alive=false)',
        'SUSPECT_STALL from AgentView.liveness',
        'WARN >2h stale',
        'SUSPECT_ZERO candidate',
      ],
    ],
    ['a stall signal', { liveness: 'suspect_stall' }, FRESH, 'amber', 'SUSPECT_STALL', ['SUSPECT_STALL from AgentView.liveness']],
    ['churn', { liveness: 'suspect_churn' }, FRESH, 'amber', 'SUSPECT_CHURN', ['SUSPECT_CHURN from AgentView.liveness']],
    ['a blocked state', { state: 'blocked' }, FRESH, 'amber', 'BLOCKED', ['blocked queue signal']],
    [
      'offline with queued work',
      { state: 'offline', current_task: null, state_detail: 'idle', pending: 2, liveness: 'ok_idle' },
      FRESH,
      'amber',
      'OK_IDLE',
      ['offline with active or queued work'],
    ],
    ['a route conflict', { route: { provider: 'claude', backend: 'x', conflict: true } }, FRESH, 'amber', 'ROUTE_CONFLICT', ['route conflict']],
    [
      'an unknown provider in any case',
      { route: { provider: 'Unknown', backend: 'claude-cli' } },
      FRESH,
      'amber',
      'UNKNOWN_PROVIDER',
      ['provider unknown blocks live-green'],
    ],
    [
      'no backend anywhere',
      { route: { provider: 'claude' }, backend: '  ' },
      FRESH,
      'amber',
      'UNKNOWN_PROVIDER',
      ['provider unknown blocks live-green'],
    ],
    ['the backend of the record itself', { route: { provider: 'claude' }, backend: 'codex-cli' }, FRESH, 'live', 'LIVE', LIVE_REASONS],
    ['unknown liveness on claimed work', { liveness: 'unknown' }, FRESH, 'amber', 'AMBER', ['unknown liveness on claimed work']],
    ['warn age', { log_activity_sec: 7_201 }, FRESH, 'amber', 'STALE', ['WARN >2h stale']],
    [
      'an idle agent with no age is only neutral',
      { liveness: 'ok_idle', state: 'idle', state_detail: 'idle', current_task: null, log_activity_sec: null },
      FRESH,
      'neutral',
      'OK_IDLE',
      [],
    ],
  ])('%s', (_name, overrides, fresh, tone, label, reasons) => {
    const built = card(overrides, fresh);
    expect([built.tone, built.toneLabel, built.toneReasons]).toEqual([tone, label, reasons]);
  });

  it('every card of a stale or dead snapshot is amber or red, never live', () => {
    for (const fresh of [STALE, DEAD]) {
      const tones = buildAgentCards([agent(), agent({ short: 'C12', log_activity_sec: 22_000 })], fresh).map((c) => c.tone);
      expect(tones.sort()).toEqual(['amber', 'red']);
    }
  });
});

describe('fields read defensively', () => {
  it('a record of the wrong shape falls back to its placeholders', () => {
    for (const record of [null, 'C11', 42, [], { short: 3, route: 'claude', current_task: [], fallbacks: 9 }]) {
      const built = buildAgentCard(record, FRESH);
      expect(built).toMatchObject({
        id: 'unknown:unknown',
        displayName: 'unknown',
        state: 'unknown',
        provider: 'provider: unknown',
        backend: 'backend: unknown',
        model: 'model: NA',
        routeSource: 'unknown',
        currentTaskLabel: 'no active claim',
        fallbackLabel: 'NA',
        pending: 0,
        outputTokens30m: null,
        ageBand: 'na',
        logCommand: 'quarnel logs unknown',
      });
    }
  });

  it.each([
    [[], 'none'],
    [['kimi', 'glm'], 'kimi -> glm'],
    [['  kimi ', null, 3, { to: 'glm' }], 'kimi -> NA -> 3 -> {\n  "to": "glm"\n}'],
    [{ to: 'glm' }, '{\n  "to": "glm"\n}'],
    ['  kimi  ', 'kimi'],
    ['   ', 'NA'],
    [true, 'NA'],
  ])('fallbacks %j read %j', (fallbacks, label) => {
    expect(card({ fallbacks }).fallbackLabel).toBe(label);
  });

  it.each([
    [{ route: { provider: 'claude', backend: 'b', model: ' opus ' } }, 'opus'],
    [{ route: { provider: 'claude', backend: 'b', model: { name: ' ', model: 'sonnet' } } }, 'sonnet'],
    [{ route: { provider: 'claude', backend: 'b' }, model: { id: 'k2' } }, 'k2'],
    [{ route: { provider: 'claude', backend: 'b', model: 7 }, model: '' }, 'model: NA'],
  ])('model of %j is %s', (overrides, model) => {
    expect(card(overrides).model).toBe(model);
  });

  it('the current task and the claim label', () => {
    expect(card({ current_task: { task_id: 9, id: ' T-9 ' } }).currentTaskLabel).toBe('T-9');
    expect(card({ current_task: { id: 'T-9', title: 'fix' } }).currentTaskLabel).toBe('T-9 - fix');
    expect(card({ current_task: {} }).currentTaskLabel).toBe('NA - no readable runtime');
    expect(card({ current_task: null, state: 'idle', state_detail: 'claimed' }).currentTaskLabel).toBe(
      'NA - no readable runtime',
    );
    expect(card({ current_task: null, state: 'idle', state_detail: 'idle' }).currentTaskLabel).toBe('no active claim');
  });

  it('a route conflict shows its detail as text or indented JSON', () => {
    const route = { provider: 'claude', backend: 'b', conflict: true };
    expect(card({ route: { ...route, conflict_detail: 'policy says codex' } }).routeConflictDetail).toBe('policy says codex');
    expect(card({ route: { ...route, conflict_detail: { policy: 'codex' } } }).routeConflictDetail).toBe(
      '{\n  "policy": "codex"\n}',
    );
    expect(card({ route }).routeConflictDetail).toBe('NA');
    expect(card({ route: { ...route, conflict: 'true', conflict_detail: 'x' } }).routeConflictDetail).toBe('NA');
  });

  it('identity, display name and the copied command', () => {
    expect(card({ short: ' C11 ', full: 'C11' })).toMatchObject({ id: 'C11:C11', displayName: 'C11' });
    expect(card()).toMatchObject({
      id: 'C11:C1_Engineer_1',
      displayName: 'C11 / C1_Engineer_1',
      logCommand: 'quarnel logs C11',
    });
  });
});

// Builders C11 (live), C12 (red), C13 (amber, zero output); reviewer C21 (live); coordinator
// CEO (neutral, idle); other CTO (amber, stalled).
const ROSTER = [
  agent(),
  agent({ short: 'C12', full: 'C1_Engineer_2', log_activity_sec: 30_000 }),
  agent({ short: 'C13', full: 'C1_Engineer_3', log_activity_sec: null, output_tokens_30m: 0 }),
  agent({ short: 'C21', full: 'C2_Code_Reviewer_1' }),
  agent({ short: 'CEO', full: 'A1_CEO', state: 'idle', state_detail: 'idle', liveness: 'ok_idle', current_task: null }),
  agent({ short: 'CTO', full: 'A6_CTO', liveness: 'suspect_stall' }),
];
const CARDS = buildAgentCards(ROSTER, FRESH);
const names = (cards: readonly AgentCard[]) => cards.map((c) => c.shortName);

describe('order, filters and counts', () => {
  it('cards sort by state, tier, tone and name', () => {
    expect(names(CARDS)).toEqual(['C12', 'C13', 'C11', 'C21', 'CTO', 'CEO']);
  });

  it('each row of buttons counts against the other row', () => {
    const all = filterRoster(CARDS, 'all', 'all');
    expect(all.toneCounts).toEqual({
      all: 6,
      live_fresh: 2,
      amber_suspect: 2,
      red_critical: 1,
      stall: 2,
      suspect_zero: 1,
      na_stale: 2,
    });
    expect(all.tierCounts).toEqual({ all: 6, builder: 3, reviewer: 1, coordinator: 1 });

    const builders = filterRoster(CARDS, 'all', 'builder');
    expect(names(builders.shown)).toEqual(['C12', 'C13', 'C11']);
    expect(builders.toneCounts).toEqual({
      all: 3,
      live_fresh: 1,
      amber_suspect: 1,
      red_critical: 1,
      stall: 1,
      suspect_zero: 1,
      na_stale: 2,
    });
    expect(builders.tierCounts).toEqual(all.tierCounts);

    const live = filterRoster(CARDS, 'live_fresh', 'all');
    expect(live.tierCounts).toEqual({ all: 2, builder: 1, reviewer: 1, coordinator: 0 });
    expect(live.toneCounts).toEqual(all.toneCounts);

    const both = filterRoster(CARDS, 'live_fresh', 'builder');
    expect(names(both.shown)).toEqual(['C11']);
    expect([both.toneCounts.live_fresh, both.tierCounts.builder]).toEqual([1, 1]);
  });

  it('the alert strip counts the whole roster and drops empty alerts', () => {
    expect(rosterAlerts(CARDS)).toEqual([
      { label: 'red critical', count: 1, tone: 'red' },
      { label: 'STALL', count: 2, tone: 'red' },
      { label: 'SUSPECT_ZERO', count: 1, tone: 'amber' },
      { label: 'NA/stale', count: 2, tone: 'red' },
    ]);
    const calm = buildAgentCards([agent(), agent({ short: 'C12', log_activity_sec: 8_000 })], FRESH);
    expect(rosterAlerts(calm)).toEqual([
      { label: 'STALL', count: 1, tone: 'amber' },
      { label: 'NA/stale', count: 1, tone: 'amber' },
    ]);
    expect(rosterAlerts(buildAgentCards([agent()], FRESH))).toEqual([]);
  });

  it('groups by state and tier in state order, then tier order', () => {
    const mixed = buildAgentCards(
      [
        agent({ short: 'X1', full: 'X1', state: 'napping' }),
        agent({ short: 'CEO', full: 'A1_CEO', state: 'idle' }),
        agent({ short: 'C21', full: 'C2_Code_Reviewer_1', state: 'idle' }),
        agent({ short: 'C11', state: 'idle' }),
        agent({ short: 'C12', full: 'C1_Engineer_2' }),
        agent({ short: 'X2', full: 'X2', state: 'dreaming' }),
      ],
      FRESH,
    );
    expect(groupAgentCards(mixed).map((g) => [g.state, g.tier, names(g.agents)])).toEqual([
      ['working', 'builder', ['C12']],
      ['idle', 'coordinator', ['CEO']],
      ['idle', 'builder', ['C11']],
      ['idle', 'reviewer', ['C21']],
      ['napping', 'other', ['X1']],
      ['dreaming', 'other', ['X2']],
    ]);
  });

  it('the state chip follows the tone, then the state', () => {
    expect(CARDS.map((c) => [c.shortName, stateChipStatus(c)])).toEqual([
      ['C12', 'question'],
      ['C13', 'question'],
      ['C11', 'verified'],
      ['C21', 'verified'],
      ['CTO', 'question'],
      ['CEO', 'open'],
    ]);
    expect(stateChipStatus({ tone: 'neutral', state: 'working' })).toBe('claimed');
  });
});

describe('selection', () => {
  const shownFor = (tone: Parameters<typeof filterRoster>[1], tier: Parameters<typeof filterRoster>[2]) =>
    filterRoster(CARDS, tone, tier).shown;

  it.each<[string, string | null, AgentCard[], string | null]>([
    ['idle before the first click', null, shownFor('all', 'all'), null],
    ['kept while shown', 'C21:C2_Code_Reviewer_1', shownFor('all', 'all'), 'C21:C2_Code_Reviewer_1'],
    ['moves to the first shown card when filtered out', 'C21:C2_Code_Reviewer_1', shownFor('all', 'builder'), 'C12:C1_Engineer_2'],
    ['moves when the roster lost the card', 'GONE:GONE', shownFor('live_fresh', 'all'), 'C11:C1_Engineer_1'],
    ['cleared when nothing is shown', 'C11:C1_Engineer_1', shownFor('red_critical', 'reviewer'), null],
  ])('%s', (_name, selected, shown, expected) => {
    expect(resolveSelection(selected, shown)).toBe(expected);
  });
});
