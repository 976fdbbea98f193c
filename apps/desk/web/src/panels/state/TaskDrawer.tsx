// One bus task opened by id beside the inspector: the record as the back end stores it, read
// once per opening, judged against the task's live events.
import { useEffect, useRef } from 'react';
import { FieldRow } from '../../components/ViewPieces';
import { useCommandAnswer, type CommandAnswer } from '../../lib/answer';
import type { DeskClient } from '../../lib/client';
import type { LiveEvent } from '../../lib/events';
import { useLiveStore } from '../../lib/store';
import { copyTextOf, isRecord, taskViewOf } from './inspect';
import { CopyRawButton, Placeholder } from './StateTree';

export type TaskClient = Pick<DeskClient, 'task'>;

function TaskBody({ record, taskId, events }: { record: Record<string, unknown>; taskId: string; events?: readonly LiveEvent[] }) {
  const view = taskViewOf(record, taskId, events);
  return (
    <div className="task-drawer-body">
      <div className="task-drawer-meta">
        <span className="state-chip" data-status={view.chip.status} title={view.chip.title}>
          {view.chip.text}
        </span>
        {view.title !== null ? (
          <span className="task-drawer-title">{view.title}</span>
        ) : (
          <span className="kv-leaf kv-empty">untitled</span>
        )}
      </div>
      <dl className="task-drawer-fields">
        <FieldRow label="assignee" value={view.assignee} />
        <FieldRow label="from" value={view.from} />
        <FieldRow label="id" value={view.id} />
      </dl>
      <section className="task-drawer-section">
        <span className="kv-key">body</span>
        {view.body !== null ? <pre>{view.body}</pre> : <div className="empty-panel">No body field on this task.</div>}
      </section>
      <details className="task-drawer-raw">
        <summary>raw task JSON</summary>
        <pre>{view.raw}</pre>
      </details>
    </div>
  );
}

// The back end says "task not found: <id>" for a task without a file. A command the back end
// does not have is "not found" too, but that is a failure to read, not a missing task.
export const isMissingTask = (message: string): boolean => /not found/i.test(message) && !/^command .* not found$/i.test(message);

function DrawerContent({ answer, taskId, events }: { answer: CommandAnswer; taskId: string; events?: readonly LiveEvent[] }) {
  if (answer.state === 'failed') {
    return isMissingTask(answer.message) ? (
      <div className="empty-panel">No task file for {taskId}.</div>
    ) : (
      <div className="panel-error">
        Couldn't read task {taskId}: {answer.message}
      </div>
    );
  }
  if (answer.state !== 'answered') return <Placeholder label="Loading task" />;
  if (!isRecord(answer.value)) {
    return (
      <div className="panel-error">
        <span>Task {taskId} returned a non-object payload.</span>
        <pre>{copyTextOf(answer.value)}</pre>
        <CopyRawButton value={answer.value} />
      </div>
    );
  }
  return <TaskBody record={answer.value} taskId={taskId} events={events} />;
}

// The drawer for what has been answered so far; the drawer's view without the client and store.
export function TaskDrawerView(props: { answer: CommandAnswer; events?: readonly LiveEvent[]; onClose: () => void; taskId: string }) {
  const { answer, events, onClose, taskId } = props;
  const drawer = useRef<HTMLElement>(null);
  // In a narrow window the drawer sits below the four nodes, out of sight of the form that
  // opened it. Newer engines answer the scroll with a promise, which must not become the
  // effect's clean-up.
  useEffect(() => {
    void drawer.current?.scrollIntoView?.({ block: 'nearest' });
  }, []);
  return (
    <aside className="task-drawer" aria-label={`Task ${taskId}`} ref={drawer}>
      <header className="task-drawer-head">
        <span className="task-id">{taskId}</span>
        <button type="button" className="task-drawer-close" aria-label="Close task drawer" onClick={onClose}>
          ✕
        </button>
      </header>
      <DrawerContent answer={answer} taskId={taskId} events={events} />
    </aside>
  );
}

const askTask = (client: TaskClient, id: string) => client.task(id);

export function TaskDrawer({ client, onClose, taskId }: { client: TaskClient; onClose: () => void; taskId: string }) {
  const answer = useCommandAnswer(client, taskId, askTask);
  const events = useLiveStore((s) => s.eventsByTask.get(taskId));
  return <TaskDrawerView answer={answer} events={events} onClose={onClose} taskId={taskId} />;
}
