// The Bridge: the plain summary of the current snapshot. It reads no command and keeps no state;
// it also stands in for any panel key the switch does not know.
import { SectionTitle, SummaryPill, SummaryTile } from '../../components/ViewPieces';
import { bridgeSummary } from './bridge';

export function BridgePanel({ snapshot }: { snapshot: unknown }) {
  const { stamp, tiles, pills } = bridgeSummary(snapshot);
  return (
    <section className="panel dashboard-panel" data-stale={stamp === null ? 'false' : 'true'}>
      <SectionTitle title="Dashboard" detail="snapshot summary" />
      {stamp !== null && (
        <div className="panel-stale-stamp" role="status" title="numbers are from a stale snapshot — not live">
          {stamp}
        </div>
      )}
      <div className="summary-grid" role="group" aria-label="Snapshot summary">
        {tiles.map(({ label, value }) => (
          <SummaryTile key={label} label={label} value={value} />
        ))}
      </div>
      <div className="queue-strip">
        {pills.map(({ label, value }) => (
          <SummaryPill key={label} label={label} value={value} />
        ))}
      </div>
    </section>
  );
}
