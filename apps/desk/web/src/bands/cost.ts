// The cost footer's reading of the snapshot's `cost` block. The footer stands outside the main
// surface's error boundary, so everything here is total over any JSON; a block with any field
// missing or of the wrong type is not read at all, so no figure is built from half a block.
import { formatUsd } from '../lib/format';
import { isObject, textAt, valueAt } from '../lib/json';
import { isCostSurface, snapshotDoc, type CostSurface } from '../lib/snapshot';

export const COST_WINDOW_HOURS = 8;
export const WEEK_DAYS = 7;

export { isCostSurface, type CostSurface };

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const plainObject = (value: unknown): value is Record<string, unknown> => isObject(value) && !Array.isArray(value);

export function positiveOrNull(value: number | null): number | null {
  return value !== null && Number.isFinite(value) && value > 0 ? value : null;
}

export interface CostMeter {
  label: string;
  valueUsd: number;
  capUsd: number | null;
  capLabel: string;
  percent: number | null;
}

function meter(label: string, valueUsd: number, capUsd: number | null, capLabel: string): CostMeter {
  const percent = capUsd !== null && capUsd > 0 ? (valueUsd / capUsd) * 100 : null;
  return { label, valueUsd, capUsd, capLabel, percent };
}

// Both meters show the last eight hours' spend; `header.bto` is the daily cap in US dollars.
// Against the week's cap the eight hours are a lower bound of the week's spend.
export function budgetModel(snapshot: unknown, cost: CostSurface): { today: CostMeter; week: CostMeter } {
  const daily = positiveOrNull(snapshotDoc(snapshot).header.bto);
  const weekly = daily === null ? null : daily * WEEK_DAYS;
  const spent = cost.cost_8h_usd;
  return {
    today: meter(
      'TODAY',
      spent,
      daily,
      daily === null ? 'cap unavailable · 8h observed' : `${formatUsd(daily)} cap · 8h observed`,
    ),
    week: meter(
      'WEEK',
      spent,
      weekly,
      weekly === null ? 'cap unavailable · 8h lower bound' : `${formatUsd(weekly)} cap · 7d from header.bto`,
    ),
  };
}

// How long a meter's bar is drawn, in percent of its track.
export function barPercent(m: CostMeter): number {
  return m.percent === null ? 0 : Math.min(100, Math.max(0, m.percent));
}

export type ProviderCostRow = readonly [name: string, window: Record<string, unknown>];

const isNotTracked = (window: Record<string, unknown>): boolean => window.source === 'not_tracked';

// Providers whose cost is not tracked come first, because their $0 says nothing; then the most
// expensive. A window that is not an object carries nothing to show and is left out.
export function providerCostRows(cost: CostSurface): ProviderCostRow[] {
  const rows = Object.entries(cost.by_provider_8h).filter((row): row is [string, Record<string, unknown>] =>
    plainObject(row[1]),
  );
  const spend = (window: Record<string, unknown>): number =>
    finite(window.cost_usd) ? window.cost_usd : Number.NEGATIVE_INFINITY;
  // The sort is stable, so equal rows keep the object's key order.
  return rows.sort(([, a], [, b]) => {
    const group = Number(isNotTracked(b)) - Number(isNotTracked(a));
    if (group !== 0) return group;
    const sa = spend(a);
    const sb = spend(b);
    return sa === sb ? 0 : sb > sa ? 1 : -1;
  });
}

export function notTrackedCount(rows: readonly ProviderCostRow[]): number {
  return rows.filter(([, window]) => isNotTracked(window)).length;
}

const HEALTH_LABELS: Record<string, string> = {
  suspect_zero: 'SUSPECT_ZERO',
  mismatch: 'MISMATCH',
  unverifiable: 'UNVERIFIABLE',
  ok: 'OK',
  ok_no_spend: 'OK_NO_SPEND',
};

const hasOwn = (target: object, key: string): boolean => Object.prototype.hasOwnProperty.call(target, key);

export function costHealthLabel(health: string): string | null {
  return hasOwn(HEALTH_LABELS, health) ? HEALTH_LABELS[health] : null;
}

function suspectZeroText(cost: CostSurface, notTracked: number): string {
  const task = cost.suspect_tasks.find((entry) => valueAt(entry, ['health']) === 'suspect_zero');
  if (task === undefined) {
    return (
      `aggregate window flagged; ${notTracked} NotTracked provider rows, ` +
      'per-task drilldown waits for kernel field'
    );
  }
  const id = textAt(task, ['task_id']) ?? '-';
  const reported = formatUsd(valueAt(task, ['reported_cost_usd']));
  const derived = formatUsd(valueAt(task, ['token_derived_usd']));
  return `${id}: reported ${reported}, token-derived ${derived}`;
}

export function costAnomalyText(cost: CostSurface, notTracked: number): string | null {
  switch (cost.aggregate_health) {
    case 'suspect_zero':
      return suspectZeroText(cost, notTracked);
    case 'mismatch':
      return 'reported and token-derived cost disagree; inspect suspect task rows';
    case 'unverifiable':
      return `${notTracked} NotTracked provider rows; $0 is not treated as free`;
    case 'ok':
      return 'live provider cost is tracked in the current 8h window';
    case 'ok_no_spend':
      return notTracked > 0
        ? `${notTracked} NotTracked rows; no live spend in window`
        : 'no spend detected in current window';
    default:
      return null;
  }
}

// The anomaly row's text line: the health's text and the stale caveat, whichever there are.
export function anomalyLine(text: string | null, caveat: string | null): string {
  return [text, caveat].filter((part): part is string => part !== null).join(' · ');
}
