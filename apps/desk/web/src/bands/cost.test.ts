import { describe, expect, it } from 'vitest';
import {
  anomalyLine,
  barPercent,
  budgetModel,
  costAnomalyText,
  costHealthLabel,
  isCostSurface,
  notTrackedCount,
  providerCostRows,
  type CostSurface,
} from './cost';

const window = (source: string, cost_usd: unknown, input_tokens = 0, output_tokens = 0) => ({
  input_tokens,
  output_tokens,
  cost_usd,
  source,
});

function surface(overrides: Record<string, unknown> = {}): CostSurface {
  const cost = {
    cost_30m_usd: 0.25,
    cost_8h_usd: 1.5,
    by_provider_30m: {},
    by_provider_8h: { claude: window('live', 1.5, 100_000, 20_000) },
    aggregate_health: 'ok',
    suspect_tasks: [],
    ...overrides,
  };
  if (!isCostSurface(cost)) throw new Error('fixture is not a cost surface');
  return cost;
}

describe('isCostSurface', () => {
  it('accepts a whole block', () => {
    expect(isCostSurface(surface())).toBe(true);
  });

  it.each([
    ['null', null],
    ['an array', []],
    ['a text cost', { ...surface(), cost_8h_usd: '1.5' }],
    ['a missing 30-minute cost', { ...surface(), cost_30m_usd: undefined }],
    ['an infinite cost', { ...surface(), cost_30m_usd: Number.POSITIVE_INFINITY }],
    ['by-provider windows as a list', { ...surface(), by_provider_8h: [] }],
    ['no 30-minute windows', { ...surface(), by_provider_30m: null }],
    ['a health that is not a text', { ...surface(), aggregate_health: 1 }],
    ['suspect tasks that are not a list', { ...surface(), suspect_tasks: {} }],
  ])('refuses %s', (_what, cost) => {
    expect(isCostSurface(cost)).toBe(false);
  });
});

describe('budgetModel', () => {
  it('holds the eight-hour spend against the daily cap and seven times it', () => {
    const { today, week } = budgetModel({ header: { bto: 10 } }, surface());
    expect(today).toEqual({
      label: 'TODAY',
      valueUsd: 1.5,
      capUsd: 10,
      capLabel: '$10.00 cap · 8h observed',
      percent: 15,
    });
    expect(week).toMatchObject({
      label: 'WEEK',
      valueUsd: 1.5,
      capUsd: 70,
      capLabel: '$70.00 cap · 7d from header.bto',
    });
    expect(week.percent).toBeCloseTo(2.142857, 5);
  });

  it.each([
    ['missing', {}],
    ['a text', { bto: '10' }],
    ['zero', { bto: 0 }],
    ['negative', { bto: -5 }],
  ])('a header.bto that is %s gives no cap and an empty bar', (_what, header) => {
    const { today, week } = budgetModel({ header }, surface());
    expect([today.capUsd, today.capLabel, today.percent, barPercent(today)]).toEqual([
      null,
      'cap unavailable · 8h observed',
      null,
      0,
    ]);
    expect([week.capUsd, week.capLabel, week.percent, barPercent(week)]).toEqual([
      null,
      'cap unavailable · 8h lower bound',
      null,
      0,
    ]);
  });

  it.each([
    [25, 10, 100],
    [-3, 10, 0],
    [0, 10, 0],
    [5, 10, 50],
  ])('spend %s against a cap of %s draws a bar of %s%%', (spend, bto, bar) => {
    expect(barPercent(budgetModel({ header: { bto } }, surface({ cost_8h_usd: spend })).today)).toBe(bar);
  });
});

describe('providerCostRows', () => {
  const names = (byProvider: Record<string, unknown>) =>
    providerCostRows(surface({ by_provider_8h: byProvider })).map(([name]) => name);

  it('puts not-tracked rows first, then the most expensive', () => {
    expect(
      names({ claude: window('live', 0.3), codex: window('not_tracked', 0), kimi: window('live', 0.5) }),
    ).toEqual(['codex', 'kimi', 'claude']);
  });

  it('keeps the key order of equal rows, puts a cost that is not a number last and leaves out non-windows', () => {
    expect(
      names({
        glm: window('live', 'free'),
        claude: window('live', 0.1),
        deepseek: window('not_tracked', 0),
        codex: 'no window',
        kimi: window('live', 0.1),
        minimax: window('not_tracked', 0),
        stray: [1, 2],
      }),
    ).toEqual(['deepseek', 'minimax', 'claude', 'kimi', 'glm']);
  });

  it('counts the not-tracked rows', () => {
    const rows = providerCostRows(
      surface({ by_provider_8h: { a: window('not_tracked', 0), b: window('live', 1), c: window('not_tracked', 0) } }),
    );
    expect(notTrackedCount(rows)).toBe(2);
  });
});

describe('the anomaly row', () => {
  const suspect = { task_id: 'T-9', health: 'suspect_zero', reported_cost_usd: 0, token_derived_usd: 0.42 };

  it.each([
    ['ok', [], 0, 'OK', 'live provider cost is tracked in the current 8h window'],
    ['ok_no_spend', [], 0, 'OK_NO_SPEND', 'no spend detected in current window'],
    ['ok_no_spend', [], 6, 'OK_NO_SPEND', '6 NotTracked rows; no live spend in window'],
    ['unverifiable', [], 2, 'UNVERIFIABLE', '2 NotTracked provider rows; $0 is not treated as free'],
    ['mismatch', [], 0, 'MISMATCH', 'reported and token-derived cost disagree; inspect suspect task rows'],
    [
      'suspect_zero',
      [],
      3,
      'SUSPECT_ZERO',
      'aggregate window flagged; 3 NotTracked provider rows, per-task drilldown waits for kernel field',
    ],
    [
      'suspect_zero',
      [{ task_id: 'T-1', health: 'ok' }, 'junk', suspect],
      1,
      'SUSPECT_ZERO',
      'T-9: reported $0.0000, token-derived $0.4200',
    ],
    ['suspect_zero', [{ health: 'suspect_zero' }], 0, 'SUSPECT_ZERO', '-: reported $-.----, token-derived $-.----'],
    ['exploded', [], 0, null, null],
    ['constructor', [], 0, null, null],
  ])('%s with suspect tasks %j and %s not-tracked rows', (health, suspects, notTracked, label, text) => {
    expect(costHealthLabel(health)).toBe(label);
    expect(costAnomalyText(surface({ aggregate_health: health, suspect_tasks: suspects }), notTracked)).toBe(text);
  });

  it.each([
    ['ok', 'window may be stale — kernel dead', 'ok · window may be stale — kernel dead'],
    ['ok', null, 'ok'],
    [null, 'window may be stale — kernel wedged', 'window may be stale — kernel wedged'],
    [null, null, ''],
  ])('text %s with caveat %s reads %j', (text, caveat, line) => {
    expect(anomalyLine(text, caveat)).toBe(line);
  });
});
