import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { UnlistenFn } from '../shell';
import type { LiveEventHandler } from './client';
import type { LiveEventName } from './events';
import { deferred, type Deferred } from '../testing/deferred';
import { seededRandom } from '../testing/random';
import { createLiveStore, EVENT_QUEUE_LIMIT, TASK_EVENT_LIMIT, type FrameScheduler, type LiveClient, type LiveState } from './store';

const T0 = 1_700_000_000_000;

// A client whose answers the test gives by hand.
class FakeClient implements LiveClient {
  readonly kind = 'local' as const;
  snapshots: Deferred<unknown>[] = [];
  subscriptions: { handler: LiveEventHandler; answer: Deferred<UnlistenFn> }[] = [];

  snapshot(): Promise<unknown> {
    const answer = deferred<unknown>();
    this.snapshots.push(answer);
    return answer.promise;
  }
  subscribe(handler: LiveEventHandler): Promise<UnlistenFn> {
    const answer = deferred<UnlistenFn>();
    this.subscriptions.push({ handler, answer });
    return answer.promise;
  }
  push(name: LiveEventName, payload: unknown, receivedAtMs = Date.now()): void {
    this.subscriptions[0].handler({ name, payload, receivedAtMs, source: 'local' });
  }
}

class FakeFrames implements FrameScheduler {
  pending = new Map<number, () => void>();
  private next = 1;
  requestFrame(callback: () => void): number {
    const id = this.next++;
    this.pending.set(id, callback);
    return id;
  }
  cancelFrame(handle: number): void {
    this.pending.delete(handle);
  }
  draw(): void {
    const callbacks = [...this.pending.values()];
    this.pending.clear();
    for (const callback of callbacks) callback();
  }
}

// Lets the answers already given reach the store.
async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

let frames: FakeFrames;
let store: ReturnType<typeof createLiveStore>;
let client: FakeClient;
let changes: number;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  frames = new FakeFrames();
  store = createLiveStore(frames);
  client = new FakeClient();
  changes = 0;
  store.subscribe(() => {
    changes += 1;
  });
});
afterEach(() => {
  vi.useRealTimers();
});

const state = () => store.getState();
const sequences = (events: Iterable<{ sequence?: number }>) => [...events].map((e) => e.sequence);

function started(c: FakeClient = client): FakeClient {
  store.getState().start(c);
  return c;
}

describe('start and stop', () => {
  it('start resets the state to loading; the snapshot answer makes it live', async () => {
    started();
    expect(state()).toMatchObject({ status: 'loading', clientKind: 'local', snapshot: null, error: null });
    vi.setSystemTime(T0 + 250);
    client.snapshots[0].resolve({ ts: 1 });
    await settle();
    expect(state()).toMatchObject({ status: 'live', snapshot: { ts: 1 }, updatedAtMs: T0 + 250, error: null });
  });

  it.each([
    ['snapshot', 'a plain text', 'Command qn_snapshot failed', 'Command qn_snapshot failed'],
    ['snapshot', 'an Error', new Error('back end gone'), 'back end gone'],
    ['subscription', 'a plain text', 'listen refused', 'listen refused'],
    ['subscription', 'an Error', new Error('no events'), 'no events'],
  ])('a failed %s with %s sets the error; a pushed snapshot clears it', async (which, _kind, failure, text) => {
    started();
    if (which === 'snapshot') client.snapshots[0].reject(failure);
    else client.subscriptions[0].answer.reject(failure);
    await settle();
    expect(state()).toMatchObject({ status: 'error', error: text });

    // Listens that did succeed keep feeding the store.
    client.push('qn://snapshot', { ts: 2 });
    frames.draw();
    expect(state()).toMatchObject({ status: 'live', error: null, snapshot: { ts: 2 } });
  });

  it('answers that belong to an earlier start are dropped, and its late subscription is ended', async () => {
    const first = started(new FakeClient());
    const second = started(new FakeClient());
    const firstStop = vi.fn();
    second.snapshots[0].resolve({ start: 2 });
    await settle();

    first.snapshots[0].resolve({ start: 1 });
    first.subscriptions[0].answer.resolve(firstStop);
    await settle();
    expect(firstStop).toHaveBeenCalledTimes(1);
    first.push('qn://snapshot', { start: 1 });
    vi.advanceTimersByTime(200);
    frames.draw();
    expect(state()).toMatchObject({ status: 'live', snapshot: { start: 2 } });
    expect(state().eventCounts['qn://snapshot']).toBe(0);

    const late = started(new FakeClient());
    second.snapshots[0].reject(new Error('too late'));
    await settle();
    expect(late.snapshots).toHaveLength(1);
    expect(state()).toMatchObject({ status: 'loading', error: null });
  });

  it('stop ends delivery once, drops what is pending and freezes the state', async () => {
    started();
    const stopListening = vi.fn();
    client.subscriptions[0].answer.resolve(stopListening);
    client.snapshots[0].resolve({ ts: 1 });
    await settle();
    client.push('qn://bus-event', { id: 'E-1' });
    const before = state();

    state().stop();
    state().stop();
    client.push('qn://bus-event', { id: 'E-2' });
    vi.advanceTimersByTime(200);
    frames.draw();
    expect(stopListening).toHaveBeenCalledTimes(1);
    expect(state()).toBe(before);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('flush', () => {
  it('applies a batch in one state change at the next frame; the timer then does nothing', () => {
    started();
    changes = 0;
    client.push('qn://bus-event', { id: 'E-1' });
    client.push('qn://lifecycle-tick', { tickCount: 3 });
    client.push('qn://task-changed', { id: 'T-1', status: 'open' });
    expect(changes).toBe(0);
    expect(frames.pending.size).toBe(1);

    frames.draw();
    expect(changes).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(500);
    expect(changes).toBe(1);
    expect(state().eventRate.total).toBe(3);
    // Events before the first snapshot are filed while the status waits for one.
    expect(state().status).toBe('loading');
  });

  it.each([
    ['frames are not drawn (a hidden window)', true],
    ['the page has no frames at all', false],
  ])('flushes after 100 ms when %s', (_name, withFrames) => {
    store = createLiveStore(withFrames ? frames : null);
    started();
    client.push('qn://bus-event', { id: 'E-1' });
    vi.advanceTimersByTime(99);
    expect(state().eventQueue).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(state().eventQueue).toHaveLength(1);
    expect(frames.pending.size).toBe(0);
  });

  it('numbers events from 1 in arrival order and never restarts, not even by a new start', () => {
    started();
    for (const id of ['E-1', 'E-2', 'E-3']) client.push('qn://bus-event', { id });
    frames.draw();
    expect(sequences(state().eventQueue)).toEqual([3, 2, 1]);

    const next = started(new FakeClient());
    expect(state().eventQueue.toArray()).toEqual([]);
    next.push('qn://bus-event', { id: 'E-4' });
    frames.draw();
    expect(sequences(state().eventQueue)).toEqual([4]);
  });

  it('keeps the newest 40 events of a task and the newest 10,000 of the queue', () => {
    started();
    for (let i = 0; i < TASK_EVENT_LIMIT + 1; i++) client.push('qn://bus-event', { task_id: 'T-1', n: i });
    frames.draw();
    const ofTask = state().eventsByTask.get('T-1')!;
    expect(ofTask).toHaveLength(40);
    expect([ofTask[0].sequence, ofTask[39].sequence]).toEqual([41, 2]);

    for (let i = 0; i < EVENT_QUEUE_LIMIT - TASK_EVENT_LIMIT; i++) client.push('qn://lifecycle-tick', { tickCount: i });
    frames.draw();
    const { eventQueue, eventRate, eventCounts } = state();
    expect(eventQueue).toHaveLength(10_000);
    expect([eventQueue.at(0)!.sequence, eventQueue.at(9_999)!.sequence]).toEqual([10_001, 2]);
    expect(eventRate).toEqual({ perSecond: 10_000, mode: 'sampled', buffered: 10_000, total: 10_001 });
    expect(eventCounts).toEqual({
      'qn://bus-event': 41,
      'qn://task-changed': 0,
      'qn://lifecycle-tick': 9_960,
      'qn://snapshot': 0,
    });
  });

  // The queue shares its storage from flush to flush; what every reader sees must be what
  // prepending each batch, newest first, to a plain array and cutting it to the limit gives,
  // also in a queue that an earlier state handed out.
  it.each([1, 2, 3])('queues random batches as the plain array computation does, seed %i', { timeout: 30_000 }, (seed) => {
    const next = seededRandom(seed);
    started();
    const earlier: { queue: LiveState['eventQueue']; plain: number[] }[] = [];
    let plain: number[] = [];
    let pushed = 0;
    for (let step = 0; step < 60; step++) {
      const roll = next();
      const size = roll < 0.05 ? EVENT_QUEUE_LIMIT + 1 + Math.floor(next() * 50) : roll < 0.3 ? 500 + Math.floor(next() * 2_500) : 1 + Math.floor(next() * 40);
      const batch = Array.from({ length: size }, () => ++pushed);
      for (const n of batch) client.push('qn://lifecycle-tick', { n });
      frames.draw();
      plain = batch.reverse().concat(plain).slice(0, EVENT_QUEUE_LIMIT);
      const { eventQueue, eventRate } = state();
      // Compared as texts: a deep comparison of lists of thousands takes seconds each.
      expect(sequences(eventQueue).join(' ')).toBe(plain.join(' '));
      expect(eventRate.buffered).toBe(plain.length);
      if (next() < 0.2) earlier.push({ queue: eventQueue, plain });
    }
    for (const { queue, plain: then } of earlier) expect(sequences(queue).join(' ')).toBe(then.join(' '));
  });

  it('merges the task-changed payloads of one task into its delta, leaving the old delta as it was', () => {
    started();
    client.push('qn://task-changed', { id: 'T-1', status: 'claimed', title: 'Fix', to: 'C11' });
    frames.draw();
    const first = state().taskDeltas.get('T-1');
    client.push('qn://task-changed', { id: 'T-1', status: 'done', title: null });
    client.push('qn://task-changed', { taskId: ' T-2 ', id: 'other' });
    frames.draw();

    expect(state().taskDeltas.get('T-1')).toEqual({ id: 'T-1', status: 'done', title: null, to: 'C11' });
    expect(state().taskDeltas.get('T-2')).toEqual({ taskId: ' T-2 ', id: 'T-2' });
    expect(first).toEqual({ id: 'T-1', status: 'claimed', title: 'Fix', to: 'C11' });
  });

  it('files a bus event under its task id, or its own id; a lifecycle tick only counts', () => {
    started();
    client.push('qn://lifecycle-tick', { lastTick: 5, tickCount: 2 });
    client.push('qn://bus-event', { id: 'E-1', kind: 'note' });
    client.push('qn://bus-event', { kind: 'verdict', detail: { task_id: 'T-5' } });
    client.push('qn://bus-event', { kind: 'orphan' });
    frames.draw();
    expect([...state().eventsByTask.keys()]).toEqual(['E-1', 'T-5']);
    expect(state().taskDeltas.size).toBe(0);
    expect(state().eventQueue).toHaveLength(4);
  });

  it('leaves the last snapshot of a batch, with its receive time', async () => {
    started();
    client.snapshots[0].reject('first read failed');
    await settle();
    client.push('qn://snapshot', { ts: 1 }, T0 + 10);
    client.push('qn://snapshot', { ts: 2 }, T0 + 20);
    frames.draw();
    expect(state()).toMatchObject({ status: 'live', error: null, snapshot: { ts: 2 }, updatedAtMs: T0 + 20 });
  });

  it('replaces the collections it changes instead of editing them', () => {
    started();
    const before = state();
    client.push('qn://task-changed', { id: 'T-1', status: 'open' });
    frames.draw();
    const after = state();
    for (const key of ['eventQueue', 'eventsByTask', 'taskDeltas', 'eventCounts', 'eventRate'] as const) {
      expect(after[key]).not.toBe(before[key]);
    }
    expect(before.eventQueue).toHaveLength(0);
    expect(before.eventsByTask.size).toBe(0);
    expect(before.taskDeltas.size).toBe(0);
    expect(before.eventCounts['qn://task-changed']).toBe(0);
  });

  it.each([
    ['15 events within a second', Array.from({ length: 15 }, (_, i) => i * 60), 15, 'grouped'],
    ['60 events within a second', Array.from({ length: 60 }, (_, i) => i * 16), 60, 'sampled'],
    ['an event exactly 1,000 ms before the newest counts, one 1,001 ms before does not', [0, 1, 1_001], 2, 'full'],
  ])('rates %s', (_name, offsets, perSecond, mode) => {
    started();
    for (const offset of offsets) client.push('qn://bus-event', { n: offset }, T0 + offset);
    frames.draw();
    expect(state().eventRate).toMatchObject({ perSecond, mode, buffered: offsets.length });
  });

  // Receive times in batches; the rate must be the plain count over the retained queue whatever
  // the clock did, also after the events received out of order have left the queue.
  it.each<[string, number[][]]>([
    ['times in order over several batches', [[0, 100, 400], [900, 1_200], [1_500, 2_300]]],
    ['the clock set back: older events received later than the newest', [[0, 500, 6_000], [1_000, 1_200]]],
    ['set back within one batch', [[3_000, 2_100, 2_200, 2_900, 3_050]]],
    ['set back long ago, since cut from the queue', [[5_000, 0], Array.from({ length: EVENT_QUEUE_LIMIT }, (_, i) => 1_000 + i / 5), [3_100]]],
  ])('rates %s as the plain count does', (_name, batches) => {
    started();
    for (const batch of batches) {
      for (const at of batch) client.push('qn://lifecycle-tick', {}, T0 + at);
      frames.draw();
      const queue = state().eventQueue.toArray();
      const newest = queue[0].receivedAtMs;
      const plain = queue.filter((e) => newest - e.receivedAtMs >= 0 && newest - e.receivedAtMs <= 1_000).length;
      expect(state().eventRate.perSecond).toBe(plain);
    }
  });
});
