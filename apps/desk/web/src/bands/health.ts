// The backend-health strip's reading of a `qn_backend_health` answer and the texts it shows.
// The strip stands outside the main surface's error boundary, so every function here is total
// over any JSON: what is missing or of the wrong type reads as a placeholder, never a throw.
import { healthySummary } from '../lib/freshness';
import { isObject, trimmedText, valueAt } from '../lib/json';

export const HEALTH_STATES = ['healthy', 'degraded', 'unreachable', 'disabled_by_policy', 'unknown'] as const;
export type HealthState = (typeof HEALTH_STATES)[number];

export const HEALTH_GLYPHS: Record<HealthState, string> = {
  healthy: '●',
  degraded: '◐',
  unreachable: '○',
  disabled_by_policy: '⊘',
  unknown: '◌',
};

export const HEALTH_LABELS: Record<HealthState, string> = {
  healthy: 'healthy',
  degraded: 'degraded',
  unreachable: 'unreachable',
  disabled_by_policy: 'disabled',
  unknown: 'unknown',
};

export const ATTENTION_STATES: readonly HealthState[] = ['degraded', 'unreachable', 'unknown'];

export function needsAttention(state: HealthState): boolean {
  return ATTENTION_STATES.includes(state);
}

export interface BackendHealth {
  backend: string;
  state: HealthState;
  detail: string;
  source: string;
  probed: boolean;
}

export interface HealthReport {
  backends: readonly BackendHealth[];
  probeError: string | null;
}

const isHealthState = (value: unknown): value is HealthState =>
  typeof value === 'string' && (HEALTH_STATES as readonly string[]).includes(value);

const textOr = (value: unknown, fallback: string): string => (typeof value === 'string' ? value : fallback);

// A state the strip does not know is shown as unknown, which asks for attention: a back end
// that reports something new should not look healthy.
function rowOf(value: Record<string, unknown>): BackendHealth {
  const state = value.state;
  return {
    backend: trimmedText(value.backend) ?? '-',
    state: isHealthState(state) ? state : 'unknown',
    detail: textOr(value.detail, ''),
    source: trimmedText(value.source) ?? '-',
    probed: value.probed === true,
  };
}

// Rows that are not objects carry nothing to show and are left out.
export function readHealthReport(answer: unknown): HealthReport {
  const backends = valueAt(answer, ['backends']);
  const rows = Array.isArray(backends)
    ? backends.filter((row): row is Record<string, unknown> => isObject(row) && !Array.isArray(row)).map(rowOf)
    : [];
  return { backends: rows, probeError: trimmedText(valueAt(answer, ['probeError'])) };
}

export interface HealthSummary {
  loud: boolean;
  attention: number;
  unprobed: number;
  text: string;
}

export function healthSummaryOf(report: HealthReport): HealthSummary {
  const attention = report.backends.filter((row) => needsAttention(row.state)).length;
  const unprobed = report.backends.filter((row) => row.state === 'healthy' && !row.probed).length;
  const loud = attention > 0 || report.probeError !== null;
  const text = loud ? `${attention} need${attention === 1 ? 's' : ''} attention` : healthySummary(unprobed);
  return { loud, attention, unprobed, text };
}

// A quiet strip names only the states worth reading; a loud one names every state.
export function showsWord(row: BackendHealth, loud: boolean): boolean {
  return loud || needsAttention(row.state) || row.state === 'disabled_by_policy';
}

export function chipTooltip(row: BackendHealth): string {
  const detail = row.detail.trim() === '' ? '' : ` — ${row.detail}`;
  const origin = row.probed ? ' (live probe)' : ` (${row.source})`;
  return `${row.backend}: ${HEALTH_LABELS[row.state]}${detail}${origin}`;
}

export function failedReadNote(error: string | null): string {
  return `Couldn't read backend health${error ? `: ${error}` : '.'}`;
}
