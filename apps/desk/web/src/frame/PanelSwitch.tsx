// Shows the active panel. A key the table does not know shows the Bridge panel.
import { memo } from 'react';
import type { DeskClient } from '../lib/client';
import type { StoreStatus } from '../lib/freshness';
import type { DigestLoader, DigestState } from './digest';
import { ErrorBoundary } from './ErrorBoundary';
import { plugins } from './plugins';

export interface PanelSwitchProps {
  activePanel: string;
  client: DeskClient;
  digestState: DigestState;
  error: string | null;
  onRefreshDigest: DigestLoader;
  snapshot: unknown;
  status: StoreStatus;
}

// Memoised: the frame re-renders for every batch the top bar counts, and a panel re-renders
// only when its own inputs (these properties, or what it reads of the store) change.
export const PanelSwitch = memo(function PanelSwitch({
  activePanel,
  client,
  digestState,
  error,
  onRefreshDigest,
  snapshot,
  status,
}: PanelSwitchProps) {
  const views = plugins.panels;
  switch (activePanel) {
    case 'digest':
      return views.digest ? (
        <views.digest digestState={digestState} onRefreshDigest={onRefreshDigest} snapshot={snapshot} />
      ) : null;
    case 'lanes':
      return views.lanes ? <views.lanes client={client} error={error} snapshot={snapshot} status={status} /> : null;
    case 'agents':
      return views.agents ? <views.agents /> : null;
    case 'events':
      return views.events ? <views.events status={status} /> : null;
    case 'state':
      return views.state ? <views.state client={client} snapshot={snapshot} status={status} /> : null;
    case 'terminal':
      return views.terminal ? (
        <ErrorBoundary label="terminal">
          <views.terminal />
        </ErrorBoundary>
      ) : null;
    default:
      return views.dashboard ? <views.dashboard snapshot={snapshot} /> : null;
  }
});
