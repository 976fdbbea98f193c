// The root of the page: one client for the window's life, the active panel, the leader key and
// the digest, all handed to the shell grid.
import { useCallback, useEffect, useState } from 'react';
import { useDigest } from './frame/digest';
import { AppShell } from './frame/AppShell';
import { useLeaderKey } from './frame/leader';
import type { PanelKey } from './frame/panels';
import { DeskClient } from './lib/client';
import { liveStore, useLiveStore } from './lib/store';

export function App() {
  const [client] = useState(() => new DeskClient());
  const [activePanel, setActivePanel] = useState<string>('digest');
  const onPanelChange = useCallback((key: PanelKey) => setActivePanel(key), []);
  const leaderActive = useLeaderKey(onPanelChange);
  const [digestState, onRefreshDigest] = useDigest(client);

  const status = useLiveStore((s) => s.status);
  const snapshot = useLiveStore((s) => s.snapshot);
  const doc = useLiveStore((s) => s.doc);
  const storeError = useLiveStore((s) => s.error);
  const clientKind = useLiveStore((s) => s.clientKind);
  const updatedAtMs = useLiveStore((s) => s.updatedAtMs);

  useEffect(() => {
    liveStore.getState().start(client);
    return () => liveStore.getState().stop();
  }, [client]);

  // A snapshot that is only the status line's failure carries its reason as `error`.
  const error = storeError ?? doc.error;

  return (
    <AppShell
      activePanel={activePanel}
      client={client}
      clientKind={clientKind ?? client.kind}
      digestState={digestState}
      error={error}
      leaderActive={leaderActive}
      onPanelChange={onPanelChange}
      onRefreshDigest={onRefreshDigest}
      snapshot={snapshot}
      status={status}
      updatedAt={updatedAtMs === null ? null : new Date(updatedAtMs)}
    />
  );
}
