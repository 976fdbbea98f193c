// The "g" leader: g, then a panel's letter within the time limit, selects that panel.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { chordTarget, isEditableTarget, LEADER_TIMEOUT_MS, type PanelKey } from './panels';

export function useLeaderKey(onPanelChange: (key: PanelKey) => void): boolean {
  const [leaderActive, setLeaderActive] = useState(false);
  // The key handler reads this, not a rendered copy: a key that arrives right after the limit
  // ran out must find the leader disarmed even before the page has rendered again.
  const armed = useRef(false);
  const arm = useCallback((on: boolean) => {
    armed.current = on;
    setLeaderActive(on);
  }, []);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (isEditableTarget(event.target)) return;
      const key = typeof event.key === 'string' ? event.key.toLowerCase() : '';
      if (key === 'g') {
        arm(true);
        return;
      }
      if (!armed.current) return;
      const target = chordTarget(key);
      // A key that completes no chord leaves the leader armed until its time runs out.
      if (target === null) return;
      event.preventDefault();
      arm(false);
      onPanelChange(target);
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [arm, onPanelChange]);

  // The limit runs from the moment the leader arms; another "g" does not extend it.
  useLayoutEffect(() => {
    if (!leaderActive) return;
    const timer = window.setTimeout(() => arm(false), LEADER_TIMEOUT_MS);
    return () => window.clearTimeout(timer);
  }, [leaderActive, arm]);

  return leaderActive;
}
