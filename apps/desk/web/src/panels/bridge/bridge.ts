// What the Bridge panel shows of a snapshot: overall progress from `header`, the four queue
// counters from `queue`, and a stamp when the snapshot is stale.
import { formatCount, formatPercent } from '../../lib/format';
import { freshness, staleLabel } from '../../lib/freshness';
import { snapshotDoc } from '../../lib/snapshot';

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
  const { header, managerAlive, queue, staleSeconds } = snapshotDoc(snapshot);
  return {
    stamp: staleLabel(freshness(staleSeconds, managerAlive), staleSeconds),
    tiles: TILES.map(([label, key, format]) => ({ label, value: format(header[key]) })),
    pills: PILLS.map(([label, key]) => ({ label, value: formatCount(queue[key]) })),
  };
}
