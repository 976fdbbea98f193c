// The band under the main surface with one chip per model backend. It reads backend health
// when it is mounted and when the user asks again; nothing else starts a read (no timer, no
// pushed event), because each read runs the bridge's key probe.
import { useCallback, useEffect, useState } from 'react';
import { AskGate } from '../lib/answer';
import type { DeskClient } from '../lib/client';
import {
  chipTooltip,
  failedReadNote,
  HEALTH_GLYPHS,
  HEALTH_LABELS,
  healthSummaryOf,
  readHealthReport,
  showsWord,
  type BackendHealth,
  type HealthReport,
} from './health';

const bool = (value: boolean): string => (value ? 'true' : 'false');

function BackendChip({ row, loud }: { row: BackendHealth; loud: boolean }) {
  const word = HEALTH_LABELS[row.state];
  return (
    <li className="backend-chip" data-state={row.state} title={chipTooltip(row)}>
      <span className="backend-glyph" aria-hidden="true">
        {HEALTH_GLYPHS[row.state]}
      </span>
      <span className="backend-name">{row.backend}</span>
      {showsWord(row, loud) && <span className="backend-word">{word}</span>}
      <span className="sr-only"> {word}</span>
    </li>
  );
}

function RetryButton({ loading, onRetry, idle }: { loading: boolean; onRetry: () => void; idle: string }) {
  return (
    <button type="button" className="backend-health-retry" disabled={loading} onClick={onRetry}>
      {loading ? 'probing…' : idle}
    </button>
  );
}

function StripBody({ report, error, loading, onRetry }: StripState & { onRetry: () => void }) {
  if (report === null) {
    if (loading) return <span className="backend-health-note">Probing backends…</span>;
    return (
      <>
        <span className="backend-health-note">{failedReadNote(error)}</span>
        <RetryButton loading={false} onRetry={onRetry} idle="retry" />
      </>
    );
  }
  if (report.backends.length === 0) {
    return (
      <>
        <span className="backend-health-note">No backend roster reported.</span>
        <RetryButton loading={loading} onRetry={onRetry} idle="retry probe" />
      </>
    );
  }
  const summary = healthSummaryOf(report);
  return (
    <>
      <ul className="backend-health-list">
        {report.backends.map((row, i) => (
          <BackendChip key={i} row={row} loud={summary.loud} />
        ))}
      </ul>
      <span className="backend-health-summary" data-unprobed={bool(!summary.loud && summary.unprobed > 0)}>
        {summary.text}
      </span>
      {report.probeError !== null && (
        <span className="backend-health-note" title={report.probeError}>
          live probe unavailable — policy/activity only
        </span>
      )}
      {summary.loud && <RetryButton loading={loading} onRetry={onRetry} idle="retry probe" />}
    </>
  );
}

interface StripState {
  report: HealthReport | null;
  error: string | null;
  loading: boolean;
}

// A failed first read and a roster that needs attention are loud; probing and an empty roster
// are not.
function stripIsLoud({ report, loading }: StripState): boolean {
  if (report === null) return !loading;
  return report.backends.length > 0 && healthSummaryOf(report).loud;
}

type HealthClient = Pick<DeskClient, 'backendHealth'>;

export function BackendHealthStrip({ client }: { client: HealthClient }) {
  const [state, setState] = useState<StripState>({ report: null, error: null, loading: true });
  const [reads] = useState(() => new AskGate());

  // A read keeps the last report in place until its own answer replaces it; the answer of a read
  // that a newer one replaced, or that comes after the strip went away, is dropped.
  const read = useCallback(() => {
    setState((s) => ({ ...s, loading: true, error: null }));
    reads.ask(() => client.backendHealth(), {
      answered: (answer) => setState((s) => ({ ...s, report: readHealthReport(answer), loading: false })),
      failed: (error) => setState((s) => ({ ...s, error, loading: false })),
    });
  }, [client, reads]);

  useEffect(() => {
    read();
    return () => reads.drop();
  }, [read, reads]);

  const loud = stripIsLoud(state);
  return (
    <section className="backend-health" role="status" aria-live="polite" data-loud={bool(loud)}>
      <span className="backend-health-label">backends</span>
      <StripBody {...state} onRetry={read} />
    </section>
  );
}
