import { useEffect, useState } from 'react';
import { invoke } from './shell';

type SnapshotState = { kind: 'loading' } | { kind: 'answered' } | { kind: 'failed'; error: string };

export function App() {
  const [snapshot, setSnapshot] = useState<SnapshotState>({ kind: 'loading' });

  useEffect(() => {
    let mounted = true;
    invoke('qn_snapshot').then(
      () => mounted && setSnapshot({ kind: 'answered' }),
      (error: unknown) => mounted && setSnapshot({ kind: 'failed', error: String(error) }),
    );
    return () => {
      mounted = false;
    };
  }, []);

  return (
    <main className="app">
      <h1 className="product">Tessaline</h1>
      <p className="snapshot-status" data-state={snapshot.kind}>
        {snapshot.kind === 'loading' && 'Snapshot: waiting for the back end…'}
        {snapshot.kind === 'answered' && 'Snapshot: answered'}
        {snapshot.kind === 'failed' && `Snapshot: failed (${snapshot.error})`}
      </p>
    </main>
  );
}
