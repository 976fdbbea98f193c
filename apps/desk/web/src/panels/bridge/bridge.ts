// What the Bridge panel shows of a snapshot: overall progress from `header`, the four queue
// counters from `queue`, and a stamp when the snapshot is stale.
import { formatCount, formatPercent } from '../../lib/format';
import { freshness, managerAliveOf, staleLabel, staleSecondsOf } from '../../lib/freshness';
import { valueAt } from '../../lib/json';

export interface BridgeFigure {
  label: string;
  value: string;
}

export interface BridgeSummary {
  stamp: string | null;
  tiles: readonly BridgeFigure[];
  pills: readonly BridgeFigure[];
}

const TILES = [
  ['Done', 'done', formatCount],
  ['Total', 'total', formatCount],
  ['Active', 'active', formatCount],
  ['Progress', 'pct', formatPercent],
] as const;

const PILLS = [
  ['Pending', 'qr_pending'],
  ['Clarify', 'qr_clarify'],
  ['Blocked', 'blocked_total'],
  ['Fix', 'fix_active'],
] as const;

// Any value, a status-line failure or null included: what is missing shows as "-".
export function bridgeSummary(snapshot: unknown): BridgeSummary {
  const staleSeconds = staleSecondsOf(snapshot);
  return {
    stamp: staleLabel(freshness(staleSeconds, managerAliveOf(snapshot)), staleSeconds),
    tiles: TILES.map(([label, key, format]) => ({ label, value: format(valueAt(snapshot, ['header', key])) })),
    pills: PILLS.map(([label, key]) => ({ label, value: formatCount(valueAt(snapshot, ['queue', key])) })),
  };
}
