// The interface's client of the back end: its commands by name and the four pushed events.
import { invoke, listen, type UnlistenFn } from '../shell';
import { LIVE_EVENT_NAMES, type LiveEvent } from './events';

export type LiveEventHandler = (event: LiveEvent) => void;

// Every method answers the command's JSON result, or rejects with the back end's error text.
export class DeskClient {
  readonly kind = 'local' as const;

  snapshot(): Promise<unknown> {
    return invoke('qn_snapshot');
  }

  mainlineTier(mainLineId: string): Promise<unknown> {
    return invoke('qn_mainline_tier', { mainLineId });
  }

  task(id: string): Promise<unknown> {
    return invoke('qn_task', { id });
  }

  backendHealth(): Promise<unknown> {
    return invoke('qn_backend_health');
  }

  digest(): Promise<unknown> {
    return invoke('qn_digest');
  }

  markSeen(): Promise<unknown> {
    return invoke('qn_mark_seen');
  }

  stopRun(confirmation: string): Promise<unknown> {
    return invoke('qn_stop_run', { confirmation });
  }

  // The four listens are requested together. When one fails, the subscription fails and hands
  // back no stop function; the listens that did succeed stay in place and keep delivering.
  async subscribe(handler: LiveEventHandler): Promise<UnlistenFn> {
    const stops = await Promise.all(
      LIVE_EVENT_NAMES.map((name) =>
        listen(name, ({ payload }) => handler({ name, payload, receivedAtMs: Date.now(), source: 'local' })),
      ),
    );
    return () => {
      for (const stop of stops) stop();
    };
  }
}
