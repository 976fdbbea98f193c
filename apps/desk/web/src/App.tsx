import { useEffect, useState } from 'react';
import { invoke, listen, type UnlistenFn } from './shell';

type SnapshotState =
  | { kind: 'loading' }
  | { kind: 'answered'; document: Record<string, unknown> }
  | { kind: 'failed'; error: string };

// What the watcher pushes; until the panels arrive the page shows how many of each came in,
// so a live workspace is visibly live.
const PUSHED = ['qn://bus-event', 'qn://task-changed', 'qn://lifecycle-tick', 'qn://snapshot'] as const;

function summary(doc: Record<string, unknown>): string {
  if (typeof doc.error === 'string') return `error: ${doc.error}`;
  const agents = Array.isArray(doc.agents) ? doc.agents.length : 0;
  const ts = typeof doc.ts === 'number' ? new Date(doc.ts * 1000).toLocaleString() : '-';
  return `${agents} agents · taken ${ts}`;
}

export function App() {
  const [snapshot, setSnapshot] = useState<SnapshotState>({ kind: 'loading' });
  const [counts, setCounts] = useState<Record<string, number>>({});

  useEffect(() => {
    let mounted = true;
    const unlisteners: Promise<UnlistenFn>[] = [];
    invoke<Record<string, unknown>>('qn_snapshot').then(
      (document) => mounted && setSnapshot({ kind: 'answered', document }),
      (error: unknown) => mounted && setSnapshot({ kind: 'failed', error: String(error) }),
    );
    for (const name of PUSHED) {
      unlisteners.push(
        listen<Record<string, unknown>>(name, ({ payload }) => {
          if (!mounted) return;
          setCounts((c) => ({ ...c, [name]: (c[name] ?? 0) + 1 }));
          if (name === 'qn://snapshot') setSnapshot({ kind: 'answered', document: payload });
        }).catch(() => () => {}),
      );
    }
    return () => {
      mounted = false;
      for (const u of unlisteners) void u.then((stop) => stop());
    };
  }, []);

  return (
    <main className="app">
      <h1 className="product">Tessaline</h1>
      <p className="snapshot-status" data-state={snapshot.kind}>
        {snapshot.kind === 'loading' && 'Snapshot: waiting for the back end…'}
        {snapshot.kind === 'answered' && `Snapshot: answered (${summary(snapshot.document)})`}
        {snapshot.kind === 'failed' && `Snapshot: failed (${snapshot.error})`}
      </p>
      <ul className="pushed">
        {PUSHED.map((name) => (
          <li key={name}>
            {name}: {(counts[name] ?? 0).toLocaleString('en-US')}
          </li>
        ))}
      </ul>
    </main>
  );
}
