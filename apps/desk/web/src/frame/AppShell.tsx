// The window's grid: top bar, navigation rail, the main surface with the active panel, the
// backend-health strip and the cost footer.
import { useMemo } from 'react';
import type { DeskClient } from '../lib/client';
import { workAttention, type StoreStatus } from '../lib/freshness';
import { snapshotDoc } from '../lib/snapshot';
import { useLiveStore } from '../lib/store';
import type { DigestLoader, DigestState } from './digest';
import { ErrorBoundary } from './ErrorBoundary';
import { NavRail } from './NavRail';
import { PanelSwitch } from './PanelSwitch';
import type { PanelKey } from './panels';
import { plugins } from './plugins';
import { Topbar } from './Topbar';

export interface AppShellProps {
  activePanel: string;
  client: DeskClient;
  clientKind: string;
  digestState: DigestState;
  error: string | null;
  leaderActive: boolean;
  onPanelChange: (key: PanelKey) => void;
  onRefreshDigest: DigestLoader;
  snapshot: unknown;
  status: StoreStatus;
  updatedAt: Date | null;
}

export function AppShell(props: AppShellProps) {
  const { activePanel, client, snapshot, status, onPanelChange } = props;
  const taskDeltas = useLiveStore((s) => s.taskDeltas);
  const eventsByTask = useLiveStore((s) => s.eventsByTask);
  const lanes = useMemo(
    () => plugins.buildLanes?.(snapshot, taskDeltas, eventsByTask) ?? [],
    [snapshot, taskDeltas, eventsByTask],
  );
  const attention = workAttention(lanes, snapshotDoc(snapshot).queue.blocked_total);
  const { BackendHealthStrip, CostFooter } = plugins;

  return (
    <div className="app-shell">
      <Topbar
        activePanel={activePanel}
        client={client}
        clientKind={props.clientKind}
        error={props.error}
        leaderActive={props.leaderActive}
        onPanelChange={onPanelChange}
        snapshot={snapshot}
        status={status}
        stalled={attention.stalled}
        blocked={attention.blocked}
        oldestStuckSec={attention.oldestStuckSec}
        updatedAt={props.updatedAt}
      />
      <NavRail activePanel={activePanel} onPanelChange={onPanelChange} />
      <main className="main-surface">
        {/* A fresh boundary per panel: a switch forgets the old panel's state and its crash. */}
        <ErrorBoundary key={activePanel} label={activePanel}>
          <PanelSwitch
            activePanel={activePanel}
            client={client}
            digestState={props.digestState}
            error={props.error}
            onRefreshDigest={props.onRefreshDigest}
            snapshot={snapshot}
            status={status}
          />
        </ErrorBoundary>
      </main>
      {BackendHealthStrip && <BackendHealthStrip client={client} />}
      {CostFooter && <CostFooter snapshot={snapshot} status={status} />}
    </div>
  );
}
