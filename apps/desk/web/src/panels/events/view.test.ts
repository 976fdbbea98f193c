import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pushedStore } from '../../testing/pushedStore';
import { AWAY_FOLLOW_MS } from './view';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

// A store fed by hand, with a spy on the rows its event view builds while the panel is away.
async function fed() {
  const { store, push, restart } = pushedStore();
  await Promise.resolve();
  const view = store.getState().eventView;
  const rows = vi.spyOn(view, 'rows');
  const batch = (id: string) => {
    push({ name: 'qn://bus-event', payload: { kind: 'task_claimed', task_id: id }, receivedAtMs: Date.now(), source: 'local' });
    vi.advanceTimersByTime(100);
  };
  return { store, view, rows, batch, restart };
}

describe("the store's event view", () => {
  it('follows the queue only while a panel that was shown is away, once per pause', async () => {
    const { view, rows, batch } = await fed();
    batch('T-1');
    vi.advanceTimersByTime(AWAY_FOLLOW_MS);
    expect(rows).not.toHaveBeenCalled();

    const hide = view.show();
    batch('T-2');
    vi.advanceTimersByTime(AWAY_FOLLOW_MS);
    expect(rows).not.toHaveBeenCalled();

    hide();
    batch('T-3');
    batch('T-4');
    expect(rows).not.toHaveBeenCalled();
    vi.advanceTimersByTime(AWAY_FOLLOW_MS);
    expect(rows).toHaveBeenCalledTimes(1);
  });

  it('groups with the filters and toggles the panel noted last, and outlives a new start', async () => {
    const { store, view, rows, batch, restart } = await fed();
    const filter = vi.spyOn(view, 'filter');
    const filters = new Set(['cost-anomaly']);
    const collapsed = new Set(['T-1']);
    view.show()();
    view.note(filters, collapsed);
    restart();
    await Promise.resolve();
    expect(store.getState().eventView).toBe(view);
    batch('T-1');
    vi.advanceTimersByTime(AWAY_FOLLOW_MS);
    expect(filter).toHaveBeenCalledWith(expect.anything(), filters);
    expect(rows).toHaveBeenCalledWith(expect.anything(), collapsed, 'full');
  });

  it('drops a pending follow when the store stops', async () => {
    const { store, view, rows, batch } = await fed();
    view.show()();
    batch('T-1');
    store.getState().stop();
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(AWAY_FOLLOW_MS);
    expect(rows).not.toHaveBeenCalled();
  });
});
