// The Digest ("Since You Were Away"): what the bus recorded since the user last looked. The
// digest itself lives in App and outlives this panel; the panel only reads it.
import { useMemo } from 'react';
import { FieldRow, SectionTitle } from '../../components/ViewPieces';
import type { DigestLoader, DigestState } from '../../frame/digest';
import { formatTimeOfDay } from '../../frame/texts';
import { formatCount, formatEpochSeconds, formatUsd } from '../../lib/format';
import { isObject, valueAt } from '../../lib/json';
import { snapshotDoc } from '../../lib/snapshot';
import { useLiveStore } from '../../lib/store';
import { buildLanes } from '../../lib/tasks';
import {
  buildDigestModel,
  digestWindowLabel,
  isFirstRun,
  windowEventsTone,
  windowStartOf,
  type DigestModel,
  type DigestTone,
} from './digest';

export interface DigestPanelProps {
  digestState: DigestState;
  onRefreshDigest: DigestLoader;
  snapshot: unknown;
}

export interface DigestMetric {
  label: string;
  value: string;
  detail: string;
  tone: DigestTone;
}

const TITLE = 'Since You Were Away';

const loudTone = (count: number): DigestTone => (count > 0 ? 'warning' : 'neutral');

export function digestMetrics(report: unknown, model: DigestModel, snapshot: unknown): DigestMetric[] {
  const { cost } = snapshotDoc(snapshot);
  return [
    {
      label: 'Window events',
      value: formatCount(valueAt(report, ['total'])),
      detail: `${formatCount(valueAt(report, ['errors']))} parser/error signals`,
      tone: windowEventsTone(report),
    },
    {
      label: 'Window burn',
      value: cost === null ? 'cost unavailable' : `${formatUsd(cost.cost_8h_usd)} current 8h`,
      detail: 'snapshot.cost context, not legacy extended cost',
      tone: cost === null ? 'warning' : 'neutral',
    },
    {
      label: 'Anomalies',
      value: formatCount(model.anomalies),
      detail: 'explicit anomaly/error event kinds',
      tone: loudTone(model.anomalies),
    },
    {
      label: 'Tier/gate',
      value: formatCount(model.tierMovements),
      detail: 'tier/gate event-kind movement hints',
      tone: loudTone(model.tierMovements),
    },
    {
      label: 'Stalls',
      value: formatCount(model.stalls),
      detail: '§6.6 window stall/stuck/timeout signals',
      tone: loudTone(model.stalls),
    },
    {
      label: 'Current stalls',
      value: formatCount(model.liveStalls),
      detail: 'current Lanes liveness, not AFK window',
      tone: loudTone(model.liveStalls),
    },
  ];
}

function markedText(markedSeenAt: number | null): string {
  return typeof markedSeenAt === 'number' && markedSeenAt !== 0 ? formatEpochSeconds(markedSeenAt) : 'not marked this focus';
}

// Only an object is a report; anything else the back end answered reads as no payload.
const hasReport = (report: unknown): boolean => isObject(report) && !Array.isArray(report);

export function DigestPanel({ digestState, onRefreshDigest, snapshot }: DigestPanelProps) {
  const taskDeltas = useLiveStore((s) => s.taskDeltas);
  const eventsByTask = useLiveStore((s) => s.eventsByTask);
  const lanes = useMemo(() => buildLanes(snapshot, taskDeltas, eventsByTask), [snapshot, taskDeltas, eventsByTask]);
  const { managerAlive } = snapshotDoc(snapshot);
  const { report, status, error } = digestState;
  const model = useMemo(() => buildDigestModel(report, lanes, managerAlive), [report, lanes, managerAlive]);

  if (!hasReport(report)) {
    // Before the first read has started, the panel is waiting for it, not failing.
    if (status === 'loading' || status === 'idle') {
      return (
        <section className="panel digest-panel">
          <SectionTitle title={TITLE} detail="reading scan_window..." />
          <div className="digest-grid">
            {Array.from({ length: 6 }, (_, i) => (
              <div key={i} className="digest-skeleton" />
            ))}
          </div>
        </section>
      );
    }
    return (
      <section className="panel digest-panel">
        <SectionTitle title={TITLE} detail="digest unavailable" />
        <div className="panel-error" role="alert">
          <strong>Couldn't read qn_digest.</strong>
          <span>{error ?? 'no digest payload returned'}</span>
        </div>
      </section>
    );
  }

  const loading = status === 'loading';
  const firstRun = isFirstRun(report);
  const { headline } = model;
  return (
    <section className="panel digest-panel">
      <div className="digest-head">
        <SectionTitle title={TITLE} detail={digestWindowLabel(report)} />
        <div className="digest-actions">
          <button type="button" disabled={loading} onClick={() => void onRefreshDigest()}>
            Refresh
          </button>
          <button type="button" disabled={loading} onClick={() => void onRefreshDigest({ markSeen: true })}>
            Mark seen
          </button>
        </div>
      </div>
      {error !== null && (
        <div className="panel-warning" role="status">
          <strong>{status === 'error' ? 'Showing last successful digest.' : 'Digest warning.'}</strong>
          <span>{error}</span>
        </div>
      )}
      <div className="digest-headline" data-tone={headline.tone}>
        <strong>{headline.label}</strong>
        <span>{headline.detail}</span>
      </div>
      <div className="digest-truth-row" role="group" aria-label="Truth split">
        <div>
          <strong>Task delta truth</strong>
          <span>
            <span className="truth-verdict">{formatCount(model.reviewVerdictSignals)} review verdict signals</span>
            {' + '}
            <span className="truth-unverified">{formatCount(model.unverifiedCompletionSignals)} done?(unverified)</span>
          </span>
          <small>scan_window only returns kind counts; verdict signal count is not a PASS/done claim.</small>
        </div>
        <div>
          <strong>Blocked / flying</strong>
          <span>
            {formatCount(model.blocked)} blocked / {formatCount(model.inFlight)} in flight
          </span>
          <small>Close/completion events outside the verdict set stay unverified.</small>
        </div>
      </div>
      {firstRun && (
        <div className="empty-panel">
          <strong>First run: no prior last_seen watermark.</strong>
          <span>
            The first digest cannot reconstruct earlier seen/unseen state; foreground focus marks the current point after
            this read.
          </span>
        </div>
      )}
      <div className="digest-grid" role="group" aria-label="Digest summary">
        {digestMetrics(report, model, snapshot).map((metric) => (
          <div key={metric.label} className="digest-metric" data-tone={metric.tone}>
            <span>{metric.label}</span>
            <strong>{metric.value}</strong>
            <small>{metric.detail}</small>
          </div>
        ))}
      </div>
      <div className="digest-lower-grid">
        <div className="digest-card">
          <h3>Top event kinds</h3>
          {model.topKinds.length > 0 ? (
            <ol className="digest-kind-list">
              {model.topKinds.map(({ kind, n }, i) => (
                <li key={`${i}:${kind}`}>
                  {kind} <strong>{formatCount(n)}</strong>
                </li>
              ))}
            </ol>
          ) : (
            <div className="empty-panel">No event kinds in this window.</div>
          )}
        </div>
        <div className="digest-card">
          <h3>Watermark</h3>
          <dl className="digest-watermark">
            <FieldRow label="last_seen" value={formatEpochSeconds(windowStartOf(report))} />
            <FieldRow label="now" value={formatEpochSeconds(valueAt(report, ['now_ts']))} />
            <FieldRow
              label="loaded"
              value={formatTimeOfDay(digestState.loadedAtMs === null ? null : new Date(digestState.loadedAtMs))}
            />
            <FieldRow label="marked" value={markedText(digestState.markedSeenAt)} />
            <FieldRow label="first_run" value={firstRun ? 'yes' : 'no'} />
            <FieldRow label="source" value="scan_window" />
          </dl>
        </div>
      </div>
    </section>
  );
}
