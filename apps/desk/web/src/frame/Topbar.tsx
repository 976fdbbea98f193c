// The top bar: where the window is, how fresh the run's state is, what needs attention, the
// stop control and when the last snapshot arrived.
import { useEffect, useMemo, useRef, useState } from 'react';
import { StatusPill } from '../components/ViewPieces';
import type { DeskClient } from '../lib/client';
import {
  freshness as freshnessOf,
  healthState,
  isDegraded,
  runPill,
  type Freshness,
  type StoreStatus,
} from '../lib/freshness';
import { snapshotDoc } from '../lib/snapshot';
import { Airlock } from './Airlock';
import { panelLabel, type PanelKey } from './panels';
import {
  attentionAnnouncement,
  attentionChipLabel,
  attentionChipText,
  clockTooltip,
  formatTimeOfDay,
  healthDotTooltip,
  isAttentionActive,
  type AttentionCounts,
} from './texts';

export interface TopbarProps extends AttentionCounts {
  activePanel: string;
  client: DeskClient;
  clientKind: string;
  error: string | null;
  leaderActive: boolean;
  onPanelChange: (key: PanelKey) => void;
  snapshot: unknown;
  status: StoreStatus;
  updatedAt: Date | null;
}

function WorkAttentionChip({
  counts,
  degraded,
  onPanelChange,
}: {
  counts: AttentionCounts;
  degraded: boolean;
  onPanelChange: (key: PanelKey) => void;
}) {
  const active = isAttentionActive(counts);
  const [announcement, setAnnouncement] = useState('');
  const wasActive = useRef(false);
  // Announced once when attention begins, not again while the counts move.
  useEffect(() => {
    if (active && !wasActive.current) setAnnouncement(attentionAnnouncement(counts));
    if (!active && wasActive.current) setAnnouncement('');
    wasActive.current = active;
  }, [active, counts]);

  const label = attentionChipLabel(counts, degraded);
  return (
    <>
      <span className="sr-only" role="status" aria-live="polite">
        {announcement}
      </span>
      {active && (
        <button
          type="button"
          className="work-anomaly-chip"
          data-tone={counts.blocked > 0 ? 'error' : 'warning'}
          aria-label={label}
          title={label}
          onClick={() => onPanelChange('lanes')}
        >
          {attentionChipText(counts, degraded)}
        </button>
      )}
    </>
  );
}

function HealthDot({
  status,
  error,
  freshness,
  staleSeconds,
  managerAlive,
}: {
  status: StoreStatus;
  error: string | null;
  freshness: Freshness;
  staleSeconds: number | null;
  managerAlive: boolean | null;
}) {
  const state = healthState(status, error, staleSeconds, managerAlive);
  return (
    <div className="health-dot" data-state={state} title={healthDotTooltip(state, error, freshness, staleSeconds)}>
      <span aria-hidden="true">{error ? '!' : '●'}</span>
      <strong>{state}</strong>
    </div>
  );
}

export function Topbar(props: TopbarProps) {
  const { activePanel, client, clientKind, error, leaderActive, onPanelChange, snapshot, status, updatedAt } = props;
  const { branch, managerAlive, staleSeconds } = snapshotDoc(snapshot);
  const freshness = freshnessOf(staleSeconds, managerAlive);
  const degraded = isDegraded(freshness);
  const { stalled, blocked, oldestStuckSec } = props;
  // One object per distinct set of counts, so the chip's effect runs only when they change.
  const counts = useMemo(() => ({ stalled, blocked, oldestStuckSec }), [stalled, blocked, oldestStuckSec]);

  return (
    <header className="topbar">
      <div className="workspace-title">
        <span className="eyebrow">Tessaline · {panelLabel(activePanel)}</span>
        <h1>State Legibility</h1>
      </div>
      <div className="topbar-cluster">
        <StatusPill label="Workspace" value={branch ?? 'workspace'} />
        <StatusPill label="Attach" value={clientKind} />
        <StatusPill label="Run" value={runPill(managerAlive, freshness)} />
        <WorkAttentionChip counts={counts} degraded={degraded} onPanelChange={onPanelChange} />
        <HealthDot
          status={status}
          error={error}
          freshness={freshness}
          staleSeconds={staleSeconds}
          managerAlive={managerAlive}
        />
        <div className="key-hint" data-active={String(leaderActive)}>
          <kbd>g</kbd>
          <span>{leaderActive ? 'leader' : 'keys'}</span>
        </div>
        <Airlock client={client} />
        <time
          dateTime={updatedAt ? updatedAt.toISOString() : undefined}
          data-stale={String(degraded)}
          title={clockTooltip(freshness, staleSeconds)}
        >
          {formatTimeOfDay(updatedAt)}
        </time>
      </div>
    </header>
  );
}
