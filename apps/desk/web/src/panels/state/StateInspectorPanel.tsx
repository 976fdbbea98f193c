// The State panel: the snapshot's raw state as read-only trees, and any bus task opened by id.
import { useMemo, useState, type FormEvent } from 'react';
import { SectionTitle } from '../../components/ViewPieces';
import { ErrorBoundary } from '../../frame/ErrorBoundary';
import type { StoreStatus } from '../../lib/freshness';
import { stateNodes, taskIdToOpen } from './inspect';
import { StateNodeView } from './StateTree';
import { TaskDrawer, type TaskClient } from './TaskDrawer';

export interface StateInspectorPanelProps {
  client: TaskClient;
  snapshot: unknown;
  status: StoreStatus;
}

export function StateInspectorPanel({ client, snapshot, status }: StateInspectorPanelProps) {
  const nodes = useMemo(() => stateNodes(snapshot, status), [snapshot, status]);
  const [typed, setTyped] = useState('');
  const [openId, setOpenId] = useState<string | null>(null);

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const id = taskIdToOpen(typed);
    if (id !== null) setOpenId(id);
  };

  return (
    <section className="panel state-panel">
      <SectionTitle title="State" detail="read-only inspector" />
      <div className="state-inspector-layout" data-drawer-open={openId !== null}>
        <div className="state-workspace">
          <form className="task-drawer-bar" onSubmit={submit}>
            <label htmlFor="task-drawer-input">Open BusTask</label>
            <input
              id="task-drawer-input"
              type="text"
              placeholder="desk-xxxxxxxx-xxxxxx"
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              spellCheck={false}
              value={typed}
              onChange={(event) => setTyped(event.target.value)}
            />
            <button type="submit">Open</button>
          </form>
          <div className="state-tree" role="tree" aria-label="Kernel state inspector">
            {nodes.map((node) => (
              <StateNodeView key={node.key} node={node} />
            ))}
          </div>
        </div>
        {openId !== null && (
          <ErrorBoundary key={openId} label="TaskDrawer">
            <TaskDrawer client={client} onClose={() => setOpenId(null)} taskId={openId} />
          </ErrorBoundary>
        )}
      </div>
    </section>
  );
}
