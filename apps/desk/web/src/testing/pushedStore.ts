// A live store started on a client that never answers its snapshot and hands its push handler
// to the caller, so a test or benchmark feeds the store pushed events by hand.
import type { LiveEventHandler } from '../lib/client';
import type { LiveEvent } from '../lib/events';
import { createLiveStore, type FrameScheduler } from '../lib/store';

export interface PushedStore {
  store: ReturnType<typeof createLiveStore>;
  push: LiveEventHandler;
  // Starts the store again, as a new window start does.
  restart(): void;
}

export function pushedStore(frames: FrameScheduler | null = null): PushedStore {
  const store = createLiveStore(frames);
  let handler: LiveEventHandler = () => {};
  const restart = () =>
    store.getState().start({
      kind: 'local',
      snapshot: () => new Promise(() => {}),
      subscribe: (h) => {
        handler = h;
        return Promise.resolve(() => {});
      },
    });
  restart();
  return { store, push: (event: LiveEvent) => handler(event), restart };
}
