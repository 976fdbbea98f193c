// The digest as the window keeps it: read at start and whenever the user comes back, with the
// watermark advanced each time. It lives as long as the window, across panel switches.
import { useCallback, useEffect, useRef, useState } from 'react';
import { AskGate } from '../lib/answer';
import type { DeskClient } from '../lib/client';
import { errorText } from '../shell';

export interface DigestState {
  status: 'idle' | 'loading' | 'live' | 'error';
  report: unknown;
  error: string | null;
  loadedAtMs: number | null;
  markedSeenAt: number | null;
}

export interface DigestLoadOptions {
  markSeen?: boolean;
}

export type DigestLoader = (options?: DigestLoadOptions) => Promise<void>;

export const INITIAL_DIGEST: DigestState = {
  status: 'idle',
  report: null,
  error: null,
  loadedAtMs: null,
  markedSeenAt: null,
};

type DigestClient = Pick<DeskClient, 'digest' | 'markSeen'>;

export function useDigest(client: DigestClient): [DigestState, DigestLoader] {
  const [state, setState] = useState<DigestState>(INITIAL_DIGEST);
  // Focus and visibility often fire together; one seen-marking load at a time keeps them from
  // reading and marking twice. Plain refreshes are never held back.
  const marking = useRef(false);
  // Only the newest read shows its report: one that a later read overtook (a refresh, the next
  // client's first read) is dropped. A watermark that a seen-marking got is shown all the same,
  // since the back end did move it.
  const [reads] = useState(() => new AskGate());

  const load = useCallback<DigestLoader>(
    async (options) => {
      const markSeen = options?.markSeen === true;
      if (markSeen && marking.current) return;
      if (markSeen) marking.current = true;
      try {
        const current = reads.claim();
        setState((s) => ({ ...s, status: 'loading', error: null }));
        let report: unknown;
        try {
          report = await client.digest();
        } catch (failure) {
          if (current()) setState((s) => ({ ...s, status: 'error', error: errorText(failure) }));
          return;
        }
        let warning: string | null = null;
        let watermark: number | null = null;
        if (markSeen) {
          try {
            const answer = await client.markSeen();
            if (typeof answer === 'number' && Number.isFinite(answer)) watermark = answer;
          } catch (failure) {
            warning = `qn_mark_seen failed after digest read: ${errorText(failure)}`;
          }
        }
        if (!current()) {
          if (watermark !== null) setState((s) => ({ ...s, markedSeenAt: watermark }));
          return;
        }
        setState((s) => ({
          status: 'live',
          report,
          error: warning,
          loadedAtMs: Date.now(),
          markedSeenAt: watermark ?? s.markedSeenAt,
        }));
      } finally {
        if (markSeen) marking.current = false;
      }
    },
    [client, reads],
  );

  useEffect(() => {
    const markSeen = () => void load({ markSeen: true });
    const onFocus = () => {
      if (!document.hidden) markSeen();
    };
    const onVisibility = () => {
      if (document.visibilityState === 'visible') markSeen();
    };
    markSeen();
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [load]);

  return [state, load];
}
