// Texts for values the views show. Each formatter turns a missing or wrong-typed value into its
// placeholder instead of failing, so a view can pass whatever the back end sent.
import { firstPresent, isObject } from './json';

const MISSING = '-';

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

const wholeSeconds = (seconds: number): number => Math.max(0, Math.floor(seconds));

// One unit, the lower whole number: 7199 s is 1h, not 2h.
export function formatAge(seconds: unknown): string {
  if (!finite(seconds)) return MISSING;
  const s = wholeSeconds(seconds);
  if (s >= 86_400) return `${Math.floor(s / 86_400)}d`;
  if (s >= 3_600) return `${Math.floor(s / 3_600)}h`;
  if (s >= 60) return `${Math.floor(s / 60)}m`;
  return `${s}s`;
}

export function formatHM(seconds: unknown): string {
  if (!finite(seconds)) return MISSING;
  const s = wholeSeconds(seconds);
  const hours = Math.floor(s / 3_600);
  const minutes = Math.floor((s % 3_600) / 60);
  if (hours > 0) return minutes > 0 ? `${hours}h${minutes}m` : `${hours}h`;
  return `${minutes}m`;
}

// One formatter for every call: toLocaleString with options builds a new one each time.
const COUNT_FORMAT = new Intl.NumberFormat('en-US', { maximumFractionDigits: 3 });

export function formatCount(value: unknown): string {
  return finite(value) ? COUNT_FORMAT.format(value) : MISSING;
}

export function formatPercent(value: unknown): string {
  // Math.round takes halves upward; adding 0 turns a rounded -0 into 0.
  return finite(value) ? `${Math.round(value) + 0}%` : MISSING;
}

export function formatSeconds(value: unknown): string {
  return finite(value) ? `${value}s` : MISSING;
}

export function formatEpochSeconds(value: unknown): string {
  if (!finite(value) || value <= 0) return MISSING;
  const date = new Date(value * 1000);
  return Number.isNaN(date.getTime()) ? MISSING : date.toLocaleString();
}

export function formatUsd(value: unknown): string {
  if (!finite(value)) return '$-.----';
  return `$${value.toFixed(value >= 10 ? 2 : 4)}`;
}

export function describeValue(value: unknown): string {
  if (value === null || value === undefined) return MISSING;
  if (typeof value === 'string') return value === '' ? MISSING : value;
  if (Array.isArray(value)) return `${value.length} items`;
  if (isObject(value)) return `${Object.keys(value).length} fields`;
  return String(value);
}

const SUMMARY_PARTS: readonly (readonly string[])[] = [
  ['id', 'task_id', 'taskId', 'event_id'],
  ['kind', 'status'],
  ['title', 'action'],
];

// One line for a payload: its id, its kind or status, its title or action.
export function summarizePayload(payload: unknown): string {
  if (!isObject(payload)) return describeValue(payload);
  const parts = SUMMARY_PARTS.map((keys) => describeValue(firstPresent(payload, keys))).filter((part) => part !== MISSING);
  return parts.length > 0 ? parts.join(' / ') : 'payload';
}
