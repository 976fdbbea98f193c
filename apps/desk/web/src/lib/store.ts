// The page's single holder of live state: the shown snapshot and the stream of pushed events,
// filed by task, counted and rated. Views read it through selectors of single fields; every
// change replaces the fields it touches, so a changed field is always a new value. The maps by
// task share what a batch did not touch with the maps before it (see keyed.ts), and the queue
// its storage with the queue before it (see queue.ts).
import { useStore } from 'zustand';
import { createStore, type StoreApi } from 'zustand/vanilla';
import type { UnlistenFn } from '../shell';
import { AskGate, askWhile } from './answer';
import type { DeskClient, LiveEventHandler } from './client';
import { LIVE_EVENT_NAMES, loadMode, taskIdOf, type LiveEvent, type LiveEventName, type LoadMode } from './events';
import type { StoreStatus } from './freshness';
import { recordFlush } from '../bench/probe';
import { createEventView, type EventView } from '../panels/events/view';
import { snapshotDoc, taskRecordOf, type SnapshotDoc, type TaskRecord } from './snapshot';
import { SharedMap } from './keyed';
import { SharedQueue } from './queue';
import { shareUnchanged } from './share';

export const EVENT_QUEUE_LIMIT = 10_000;
export const TASK_EVENT_LIMIT = 40;
export const RATE_WINDOW_MS = 1_000;
export const FLUSH_DEADLINE_MS = 100;

export interface EventRate {
  perSecond: number;
  mode: LoadMode;
  buffered: number;
  total: number;
}

export type EventCounts = Readonly<Record<LiveEventName, number>>;
export type TaskDelta = TaskRecord;

// What the store needs of a client; DeskClient is one, tests pass their own.
export type LiveClient = Pick<DeskClient, 'kind' | 'snapshot' | 'subscribe'>;

export interface LiveState {
  status: StoreStatus;
  clientKind: LiveClient['kind'] | null;
  // The snapshot document as the back end sent it, and its decoded form.
  snapshot: unknown;
  doc: SnapshotDoc;
  updatedAtMs: number | null;
  error: string | null;
  // Newest first, at most EVENT_QUEUE_LIMIT.
  eventQueue: SharedQueue<LiveEvent>;
  // Maps keep task ids as agents wrote them (no "__proto__" surprises) and in first-seen order.
  eventsByTask: SharedMap<readonly LiveEvent[]>;
  eventCounts: EventCounts;
  eventRate: EventRate;
  taskDeltas: SharedMap<TaskDelta>;
  // The Events panel's grouping of the queue, one for the store's life: it follows the queue in
  // the flush while the panel is away, and keeps its filters across starts.
  eventView: EventView;
}

export interface LiveActions {
  start(client: LiveClient): void;
  stop(): void;
}

export type LiveStore = LiveState & LiveActions;

// Where animation frames come from; tests draw their own.
export interface FrameScheduler {
  requestFrame(callback: () => void): number;
  cancelFrame(handle: number): void;
}

function browserFrames(): FrameScheduler | null {
  const g = globalThis as Partial<Pick<Window, 'requestAnimationFrame' | 'cancelAnimationFrame'>>;
  if (typeof g.requestAnimationFrame !== 'function' || typeof g.cancelAnimationFrame !== 'function') return null;
  return {
    requestFrame: (callback) => g.requestAnimationFrame!(() => callback()),
    cancelFrame: (handle) => g.cancelAnimationFrame!(handle),
  };
}

const zeroCounts = (): EventCounts =>
  Object.fromEntries(LIVE_EVENT_NAMES.map((name) => [name, 0])) as Record<LiveEventName, number>;

function initialState(): Omit<LiveState, 'eventView'> {
  return {
    status: 'loading',
    clientKind: null,
    snapshot: null,
    doc: snapshotDoc(null),
    updatedAtMs: null,
    error: null,
    eventQueue: SharedQueue.empty(EVENT_QUEUE_LIMIT),
    eventsByTask: SharedMap.empty(),
    eventCounts: zeroCounts(),
    eventRate: { perSecond: 0, mode: 'full', buffered: 0, total: 0 },
    taskDeltas: SharedMap.empty(),
  };
}

// The number of queued events received at most RATE_WINDOW_MS before the newest one. While the
// receive times never rise from newer to older events, the count stops at the first event out
// of the window; a clock set back since makes it look at every event, as the definition does.
function ratePerSecond(queue: SharedQueue<LiveEvent>, now: number, inOrder: boolean): number {
  const newest = queue.at(0)?.receivedAtMs ?? now;
  let count = 0;
  for (let i = 0; i < queue.length; i++) {
    const before = newest - queue.at(i)!.receivedAtMs;
    if (before >= 0 && before <= RATE_WINDOW_MS) count += 1;
    else if (inOrder) break;
  }
  return count;
}

export function createLiveStore(frames: FrameScheduler | null = browserFrames()): StoreApi<LiveStore> {
  return createStore<LiveStore>()((set, get) => {
    // One ticket per start: a stop or the next start makes everything the last one asked for late.
    const starts = new AskGate();
    let unsubscribe: UnlistenFn | null = null;
    let pendingEvents: LiveEvent[] = [];
    let frameHandle: number | null = null;
    let timerHandle: ReturnType<typeof setTimeout> | null = null;
    let sequence = 0;
    // The sequence number of the newest queued event received later than the event after it,
    // if any: until it leaves the queue, receive times are out of order somewhere in it.
    let disorderAt = 0;
    const eventView = createEventView(() => get());

    function cancelScheduled(): void {
      if (frameHandle !== null && frames) frames.cancelFrame(frameHandle);
      if (timerHandle !== null) clearTimeout(timerHandle);
      frameHandle = null;
      timerHandle = null;
    }

    function flush(): void {
      cancelScheduled();
      const batch = pendingEvents;
      pendingEvents = [];
      if (batch.length === 0) return;
      const startMs = __QUARNEL_BENCH__ ? performance.now() : 0;

      const state = get();
      const eventCounts: Record<string, number> = { ...state.eventCounts };
      const { eventsByTask, taskDeltas } = state;
      let { snapshot, status, error, updatedAtMs } = state;
      const filed: LiveEvent[] = [];
      // The batch's changes by task, laid over the old maps in one step at the end.
      const listsChanged = new Map<string, readonly LiveEvent[]>();
      const deltasChanged = new Map<string, TaskDelta>();

      let previous: LiveEvent | undefined = state.eventQueue.at(0);
      for (const arrived of batch) {
        sequence += 1;
        if (previous && previous.receivedAtMs > arrived.receivedAtMs) disorderAt = sequence - 1;
        previous = arrived;
        const event: LiveEvent =
          arrived.name === 'qn://snapshot'
            ? { ...arrived, payload: shareUnchanged(snapshot, arrived.payload), sequence }
            : { ...arrived, sequence };
        filed.push(event);
        eventCounts[event.name] = (eventCounts[event.name] ?? 0) + 1;

        const taskId = taskIdOf(event.payload);
        if (taskId !== null) {
          const list = listsChanged.get(taskId) ?? eventsByTask.get(taskId) ?? [];
          listsChanged.set(taskId, [event, ...list.slice(0, TASK_EVENT_LIMIT - 1)]);
          const record = taskRecordOf(event.name, event.payload);
          if (record !== null) {
            const delta = deltasChanged.get(taskId) ?? taskDeltas.get(taskId);
            deltasChanged.set(taskId, { ...delta, ...record, id: taskId });
          }
        }
        if (event.name === 'qn://snapshot') {
          snapshot = event.payload;
          status = 'live';
          error = null;
          updatedAtMs = event.receivedAtMs;
        }
      }

      const eventQueue = state.eventQueue.withNewer(filed);
      const total = Object.values(eventCounts).reduce((sum, n) => sum + n, 0);
      const oldestKept = eventQueue.at(eventQueue.length - 1)?.sequence ?? 0;
      const perSecond = ratePerSecond(eventQueue, Date.now(), disorderAt < oldestKept);
      set({
        status,
        snapshot,
        doc: snapshotDoc(snapshot),
        updatedAtMs,
        error,
        eventCounts: eventCounts as EventCounts,
        eventRate: { perSecond, mode: loadMode(perSecond), buffered: eventQueue.length, total },
        eventsByTask: eventsByTask.withChanges(listsChanged),
        taskDeltas: taskDeltas.withChanges(deltasChanged),
        eventQueue,
      });
      eventView.queueMoved();
      if (__QUARNEL_BENCH__) {
        const after = get();
        const fields = ['status', 'snapshot', 'error', 'taskDeltas', 'eventsByTask', 'eventQueue'] as const;
        recordFlush({
          startMs,
          durationMs: performance.now() - startMs,
          batch: batch.length,
          queued: eventQueue.length,
          changed: fields.filter((f) => after[f] !== state[f]),
        });
      }
    }

    // Frames stop while the window is hidden; the timer bounds the wait then.
    function schedule(): void {
      if (timerHandle !== null) return;
      if (frames) frameHandle = frames.requestFrame(flush);
      timerHandle = setTimeout(flush, FLUSH_DEADLINE_MS);
    }

    function detach(): void {
      starts.drop();
      const stopListening = unsubscribe;
      unsubscribe = null;
      stopListening?.();
      pendingEvents = [];
      cancelScheduled();
      eventView.cancel();
    }

    return {
      ...initialState(),
      eventView,

      start(next) {
        detach();
        const current = starts.claim();
        set({ ...initialState(), clientKind: next.kind });

        // Listens that outlive a failed subscription or a stop must not feed a later start.
        const push: LiveEventHandler = (event) => {
          if (!current()) return;
          pendingEvents.push(event);
          schedule();
        };
        const fail = (error: string) => set({ status: 'error', error });

        askWhile(current, () => next.snapshot(), {
          answered: (answer) => {
            const snapshot = shareUnchanged(get().snapshot, answer);
            set({ status: 'live', snapshot, doc: snapshotDoc(snapshot), updatedAtMs: Date.now(), error: null });
          },
          failed: fail,
        });
        askWhile(current, () => next.subscribe(push), {
          answered: (stopListening) => {
            unsubscribe = stopListening;
          },
          failed: fail,
          late: (stopListening) => stopListening(),
        });
      },

      stop: detach,
    };
  });
}

// The one store of the page.
export const liveStore = createLiveStore();

export function useLiveStore<T>(selector: (state: LiveStore) => T): T {
  return useStore(liveStore, selector);
}
