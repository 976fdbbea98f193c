// Pushed events as the interface keeps them, and what is read off them.
import { firstPresent, isObject, trimmedText, valueAt } from './json';

// In the order the store counts them.
export const LIVE_EVENT_NAMES = ['qn://bus-event', 'qn://task-changed', 'qn://lifecycle-tick', 'qn://snapshot'] as const;
export type LiveEventName = (typeof LIVE_EVENT_NAMES)[number];

export interface LiveEvent {
  name: LiveEventName;
  payload: unknown;
  receivedAtMs: number;
  source: 'local';
  // Arrival number, given when the store files the event.
  sequence?: number;
}

export function eventShortName(name: string): string {
  return name.replace('qn://', '');
}

export type LoadMode = 'full' | 'grouped' | 'headers' | 'sampled';

export function loadMode(perSecond: number): LoadMode {
  if (perSecond < 10) return 'full';
  if (perSecond < 30) return 'grouped';
  if (perSecond < 60) return 'headers';
  return 'sampled';
}

const TASK_ID_KEYS = ['task_id', 'taskId', 'id'] as const;

function ownTaskId(level: unknown): string | null {
  return trimmedText(firstPresent(level, TASK_ID_KEYS));
}

// The first present key decides: a numeric or blank task_id ends the search on its level, even
// when a later key there holds a usable text; only then is the payload's detail asked.
export function taskIdOf(payload: unknown): string | null {
  if (!isObject(payload)) return null;
  const own = ownTaskId(payload);
  if (own !== null) return own;
  const detail = valueAt(payload, ['detail']);
  return isObject(detail) ? ownTaskId(detail) : null;
}
