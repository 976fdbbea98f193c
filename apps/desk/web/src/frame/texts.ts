// Texts of the top bar and the stop control, kept apart from the views so each rule is one
// small function.
import { isDegraded, type Freshness, type HealthState } from '../lib/freshness';
import { formatHM } from '../lib/format';
import { valueAt } from '../lib/json';

export const STOP_COMMAND = 'quarnel stop';

const wholeSeconds = (seconds: number): number => Math.max(0, Math.floor(seconds));

// 0 s gives "0 minutes", 3660 s "1 hour 1 minute".
export function formatDurationWords(seconds: number): string {
  const s = Number.isFinite(seconds) ? wholeSeconds(seconds) : 0;
  const hours = Math.floor(s / 3_600);
  const minutes = Math.floor((s % 3_600) / 60);
  const parts: string[] = [];
  if (hours > 0) parts.push(`${hours} ${hours === 1 ? 'hour' : 'hours'}`);
  if (minutes > 0 || hours === 0) parts.push(`${minutes} ${minutes === 1 ? 'minute' : 'minutes'}`);
  return parts.join(' ');
}

export interface AttentionCounts {
  stalled: number;
  blocked: number;
  oldestStuckSec: number | null;
}

export function isAttentionActive({ stalled, blocked }: AttentionCounts): boolean {
  return stalled > 0 || blocked > 0;
}

function countParts({ stalled, blocked }: AttentionCounts): string[] {
  const parts: string[] = [];
  if (stalled > 0) parts.push(`${stalled} stalled`);
  if (blocked > 0) parts.push(`${blocked} blocked`);
  return parts;
}

const showsOldest = (counts: AttentionCounts): counts is AttentionCounts & { oldestStuckSec: number } =>
  counts.stalled > 0 && typeof counts.oldestStuckSec === 'number';

export function attentionAnnouncement(counts: AttentionCounts): string {
  return `Work attention: ${countParts(counts).join(', ')}.`;
}

export function attentionChipText(counts: AttentionCounts, degraded: boolean): string {
  const parts = countParts(counts);
  if (showsOldest(counts)) parts.push(`oldest ${formatHM(counts.oldestStuckSec)}`);
  if (degraded) parts.push('(stale window)');
  return parts.join(' · ');
}

export function attentionChipLabel(counts: AttentionCounts, degraded: boolean): string {
  const oldest = showsOldest(counts) ? `, oldest stuck ${formatDurationWords(counts.oldestStuckSec)}` : '';
  const stale = degraded ? ' These counts are from a stale snapshot and may be out of date.' : '';
  return `Work attention: ${countParts(counts).join(', ')}${oldest}. Activate to view Lanes.${stale}`;
}

export function healthDotTooltip(
  state: HealthState,
  error: string | null,
  freshness: Freshness,
  staleSeconds: number | null,
): string {
  if (error) return error;
  if (state === 'stale') {
    if (freshness === 'dead') return 'manager_alive=false — kernel reported dead';
    return `snapshot stale ${staleSeconds}s (> 900s) — kernel may be wedged`;
  }
  return 'file watcher push active';
}

export function clockTooltip(freshness: Freshness, staleSeconds: number | null): string {
  if (!isDegraded(freshness)) return 'client receive time (poll clock)';
  const age = staleSeconds === null ? 'unknown' : `${staleSeconds}s`;
  return `receive clock, not data freshness — snapshot age ${age}${freshness === 'dead' ? ' (manager dead)' : ''}`;
}

export const NO_TIME_OF_DAY = '--:--:--';

// The local time of day, hours to seconds, in the user's locale: the same form as the time in a
// date's text, so a card never shows "21:41:34" beside "9:41:34 PM".
// Made once: every event row shows a time of day.
const TIME_OF_DAY_FORMAT = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: 'numeric', second: 'numeric' });

export function formatTimeOfDay(date: Date | null | undefined): string {
  if (!date || Number.isNaN(date.getTime())) return NO_TIME_OF_DAY;
  return TIME_OF_DAY_FORMAT.format(date);
}

export type StopPhase = 'idle' | 'running' | 'success' | 'failed';

// How a stop's answer reads. The answer is the back end's JSON, so every field is checked.
export function stopOutcome(result: unknown): { phase: StopPhase; message: string; detail: string | null } {
  const command = valueAt(result, ['command']);
  const shown = typeof command === 'string' && command !== '' ? command : STOP_COMMAND;
  const success = valueAt(result, ['success']) === true;
  const exitCode = valueAt(result, ['exitCode']);
  const message = success
    ? `${shown} completed.`
    : `${shown} exited with ${typeof exitCode === 'number' ? exitCode : 'unknown'}.`;
  const nonEmpty = (key: string): string | null => {
    const value = valueAt(result, [key]);
    return typeof value === 'string' && value !== '' ? value : null;
  };
  return { phase: success ? 'success' : 'failed', message, detail: nonEmpty('stderr') ?? nonEmpty('stdout') };
}

export const STOP_PHRASE_REQUIRED = `Type exactly ${STOP_COMMAND} to run the stop path.`;
