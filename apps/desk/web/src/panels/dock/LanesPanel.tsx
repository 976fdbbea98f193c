// The Dock: work in flight as dispatch cards, one lane per assignee.
import { useMemo } from 'react';
import { FieldRow, SectionTitle } from '../../components/ViewPieces';
import { formatSeconds } from '../../lib/format';
import type { StoreStatus } from '../../lib/freshness';
import { useCommitCount } from '../../bench/probe';
import { useLiveStore } from '../../lib/store';
import {
  buildLanes,
  chipStatusOf,
  isVerifiedCard,
  statusGlyph,
  type CardLiveness,
  type DispatchCard,
  type Lane,
} from '../../lib/tasks';
import { TierBadge, type TierClient } from './TierBadge';

export interface LanesPanelProps {
  client: TierClient;
  error: string | null;
  snapshot: unknown;
  status: StoreStatus;
}

const show = (value: number | undefined, missing: string): string => (value === undefined ? missing : String(value));

export function LivenessBanner({ state, logActivitySec }: { state: CardLiveness; logActivitySec?: number }) {
  if (state === 'SUSPECT_STALL') {
    return (
      <div className="liveness-banner suspect">
        <strong>SUSPECT_STALL</strong>
        <span>claimed, no real log activity for {formatSeconds(logActivitySec)}</span>
      </div>
    );
  }
  return <div className={`liveness-banner ${state === 'LIVE' ? 'live' : 'neutral'}`}>{state}</div>;
}

export function DispatchCardView({ card, client }: { card: DispatchCard; client: TierClient }) {
  const verified = isVerifiedCard(card);
  const chip = chipStatusOf(card.status, verified);
  return (
    <article className="dispatch-card" data-liveness={card.liveness} data-status={chip}>
      <header className="dispatch-card-head">
        <span className="task-id">{card.id}</span>
        <h3>{card.title}</h3>
        <TierBadge client={client} hint={card.tierHint} mainLineId={card.mainLineId} />
      </header>
      <div className="card-status-row">
        <span className="state-chip" data-status={chip}>
          {statusGlyph(card.status, verified)} {card.displayStatus}
        </span>
        <span>{card.assignee}</span>
        <span>{card.backend ?? 'backend unknown'}</span>
      </div>
      <dl className="card-metrics">
        <FieldRow label="turns" value={show(card.turns, '-')} />
        <FieldRow label="log age" value={formatSeconds(card.logActivitySec)} />
        <FieldRow label="exit" value={show(card.exitCode, 'missing')} />
      </dl>
      <LivenessBanner state={card.liveness} logActivitySec={card.logActivitySec} />
      {card.status === 'done' && !verified && (
        <div className="truth-banner">
          <strong>done?</strong>
          <span>{card.hasAnyVerdict ? 'missing exit_code==0 evidence' : 'no verdict event in events.jsonl'}</span>
        </div>
      )}
      <footer className="dispatch-card-foot">
        <span>updated {card.updatedAt ?? 'unknown'}</span>
        <span>{card.events.length} task events</span>
      </footer>
    </article>
  );
}

// React keys for the cards of one lane: card ids, made unique where two tasks share one.
function cardKeys(cards: readonly DispatchCard[]): string[] {
  const seen = new Map<string, number>();
  return cards.map((card) => {
    const n = seen.get(card.id) ?? 0;
    seen.set(card.id, n + 1);
    return n === 0 ? card.id : `${card.id}\u0000${n}`;
  });
}

function LaneColumn({ lane, client }: { lane: Lane; client: TierClient }) {
  const stalls = lane.cards.filter((card) => card.liveness === 'SUSPECT_STALL').length;
  const keys = cardKeys(lane.cards);
  return (
    <section className="lane-column">
      <header className="lane-header">
        <h2>{lane.id}</h2>
        <span>{lane.cards.length} active</span>
        {stalls > 0 ? <span className="stall-count">{stalls} stall</span> : <span className="lane-ok">ok</span>}
      </header>
      <ul className="card-list">
        {lane.cards.map((card, i) => (
          <li key={keys[i]}>
            <DispatchCardView card={card} client={client} />
          </li>
        ))}
      </ul>
    </section>
  );
}

export function LaneGrid({ lanes, client, stale }: { lanes: readonly Lane[]; client: TierClient; stale: boolean }) {
  return (
    <div className="lane-grid" data-stale={stale}>
      {lanes.map((lane) => (
        <LaneColumn key={lane.id} lane={lane} client={client} />
      ))}
    </div>
  );
}

function LaneSkeleton() {
  return (
    <div className="lane-grid" aria-label="Loading lanes">
      {[0, 1, 2].map((column) => (
        <section key={column} className="lane-column skeleton">
          <div />
          <div />
          <div />
        </section>
      ))}
    </div>
  );
}

// What the panel shows for the lanes in hand; the Dock's view without the store.
export function LanesView({ client, error, lanes, status }: { client: TierClient; error: string | null; lanes: readonly Lane[]; status: StoreStatus }) {
  const cardCount = lanes.reduce((sum, lane) => sum + lane.cards.length, 0);
  if (status === 'loading' && lanes.length === 0) {
    return (
      <section className="panel lanes-panel">
        <SectionTitle title="Lanes" detail="Reading lane state..." />
        <LaneSkeleton />
      </section>
    );
  }
  if (error) {
    return (
      <section className="panel lanes-panel">
        <SectionTitle title="Lanes" detail="stale state retained if available" />
        <div className="panel-error" role="alert">
          <strong>Couldn't read Tessaline lane state from quarnel-core.</strong>
          <span>{error}</span>
        </div>
        {lanes.length > 0 && <LaneGrid lanes={lanes} client={client} stale />}
      </section>
    );
  }
  if (lanes.length === 0) {
    return (
      <section className="panel lanes-panel">
        <SectionTitle title="Lanes" detail="0 active" />
        <div className="empty-panel">
          <strong>No active dispatches. The kernel is idle.</strong>
          <span>Type a task below when intervention surfaces land.</span>
        </div>
      </section>
    );
  }
  return (
    <section className="panel lanes-panel">
      <SectionTitle title="Lanes" detail={`${cardCount} cards`} />
      <LaneGrid lanes={lanes} client={client} stale={false} />
    </section>
  );
}

export function LanesPanel({ client, error, snapshot, status }: LanesPanelProps) {
  if (__QUARNEL_BENCH__) useCommitCount('dock');
  const taskDeltas = useLiveStore((s) => s.taskDeltas);
  const eventsByTask = useLiveStore((s) => s.eventsByTask);
  const lanes = useMemo(() => buildLanes(snapshot, taskDeltas, eventsByTask), [snapshot, taskDeltas, eventsByTask]);
  return <LanesView client={client} error={error} lanes={lanes} status={status} />;
}
