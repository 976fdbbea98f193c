// The Dock: work in flight as dispatch cards, one lane per assignee.
import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useCallback, useLayoutEffect, useRef, useState } from 'react';
import { FieldRow, SectionTitle } from '../../components/ViewPieces';
import { formatSeconds } from '../../lib/format';
import { laneAttention, type StoreStatus } from '../../lib/freshness';
import { useCommitCount } from '../../bench/probe';
import { useLiveStore } from '../../lib/store';
import {
  buildLanes,
  cardKeysOf,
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

// A lane longer than this shows its cards in a scrolled window that draws only the cards in
// view: a busy workspace changes thousands of tasks, and drawing them all stalls the window.
export const LANE_WINDOW_AFTER = 40;
// The height most cards are drawn at, so a lane's first layout places them where they stay.
const CARD_ESTIMATE_PX = 286;
const CARD_GAP_PX = 8;
const CARD_OVERSCAN = 4;

export const DispatchCardView = memo(function DispatchCardView({ card, client }: { card: DispatchCard; client: TierClient }) {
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
});

// React keys for the cards of a lane the builder did not make: card ids, made unique where two
// tasks share one.
function cardKeys(cards: readonly DispatchCard[]): readonly string[] {
  const seen = new Map<string, number>();
  return cards.map((card) => {
    const n = seen.get(card.id) ?? 0;
    seen.set(card.id, n + 1);
    return n === 0 ? card.id : `${card.id}\u0000${n}`;
  });
}

function WindowedCards({ cards, keys, client }: { cards: readonly DispatchCard[]; keys: readonly string[]; client: TierClient }) {
  const windowRef = useRef<HTMLDivElement | null>(null);
  const keysRef = useRef(keys);
  keysRef.current = keys;
  const virtualizer = useVirtualizer({
    count: cards.length,
    getScrollElement: () => windowRef.current,
    estimateSize: () => CARD_ESTIMATE_PX,
    getItemKey: (index) => keysRef.current[index] ?? index,
    gap: CARD_GAP_PX,
    overscan: CARD_OVERSCAN,
  });
  return (
    <div className="card-window" ref={windowRef}>
      <ul className="card-list" data-windowed="true" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((item) => {
          const card = cards[item.index];
          if (!card) return null;
          return (
            <li key={item.key} data-index={item.index} ref={virtualizer.measureElement} style={{ transform: `translateY(${item.start}px)` }}>
              <DispatchCardView card={card} client={client} />
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// The height a lane's cards take once drawn, held by a lane not yet in view so the grid's layout
// and scroll extent stay what they will be.
function heldHeight(cards: number): string {
  const drawn = `${cards * (CARD_ESTIMATE_PX + CARD_GAP_PX) - (cards > 0 ? CARD_GAP_PX : 0)}px`;
  return cards > LANE_WINDOW_AFTER ? `min(72vh, 960px, ${drawn})` : drawn;
}

const LaneColumn = memo(function LaneColumn({
  lane,
  client,
  inView,
  columnRef,
}: {
  lane: Lane;
  client: TierClient;
  inView: boolean;
  columnRef: (id: string, element: HTMLElement | null) => void;
}) {
  // Both kept with the lane's cards, so a lane of thousands that a batch changed is not walked
  // again to draw the cards in view.
  const { stalled: stalls } = laneAttention(lane.cards);
  const keys = cardKeysOf(lane) ?? cardKeys(lane.cards);
  const ref = useCallback((element: HTMLElement | null) => columnRef(lane.id, element), [columnRef, lane.id]);
  return (
    <section className="lane-column" ref={ref}>
      <header className="lane-header">
        <h2>{lane.id}</h2>
        <span>{lane.cards.length} active</span>
        {stalls > 0 ? <span className="stall-count">{stalls} stall</span> : <span className="lane-ok">ok</span>}
      </header>
      {!inView ? (
        <ul className="card-list" style={{ height: heldHeight(lane.cards.length) }} />
      ) : lane.cards.length > LANE_WINDOW_AFTER ? (
        <WindowedCards cards={lane.cards} keys={keys} client={client} />
      ) : (
        <ul className="card-list">
          {lane.cards.map((card, i) => (
            <li key={keys[i]}>
              <DispatchCardView card={card} client={client} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
});

const overlaps = (a: DOMRect, b: { left: number; top: number; right: number; bottom: number }) =>
  a.right > b.left && a.left < b.right && a.bottom > b.top && a.top < b.bottom;

// The lanes that have come into view since the grid was shown. A busy workspace has more lanes
// than fit the window, each with its cards and tier badges (every badge asks the back end), so
// a lane draws its cards only once it is seen, and keeps them: a lane scrolled away and back
// neither redraws nor asks again. Where the page cannot observe what is in view, every lane is.
function useLanesInView(lanes: readonly Lane[]) {
  const observable = typeof IntersectionObserver !== 'undefined';
  const [seen, setSeen] = useState<ReadonlySet<string>>(() => new Set());
  const columns = useRef(new Map<string, HTMLElement>());
  const laneOf = useRef(new WeakMap<Element, string>());
  const observer = useRef<IntersectionObserver | null>(null);
  const see = useCallback((ids: readonly string[]) => {
    setSeen((held) => {
      const fresh = ids.filter((id) => !held.has(id));
      return fresh.length === 0 ? held : new Set([...held, ...fresh]);
    });
  }, []);
  const columnRef = useCallback(
    (id: string, element: HTMLElement | null) => {
      const held = columns.current.get(id);
      if (held && held !== element) observer.current?.unobserve(held);
      if (element) {
        laneOf.current.set(element, id);
        columns.current.set(id, element);
        observer.current?.observe(element);
      } else {
        columns.current.delete(id);
      }
    },
    [],
  );
  useLayoutEffect(() => {
    if (!observable) return undefined;
    const watch = new IntersectionObserver((entries) =>
      see(entries.flatMap((entry) => {
        const id = entry.isIntersecting ? laneOf.current.get(entry.target) : undefined;
        return id === undefined ? [] : [id];
      })),
    );
    observer.current = watch;
    for (const element of columns.current.values()) watch.observe(element);
    return () => {
      watch.disconnect();
      observer.current = null;
    };
  }, [observable, see]);
  // The lanes in view when the grid is first laid out draw their cards before the first paint,
  // so showing the panel never flashes empty lanes; the observer answers for later scrolling and
  // for lanes that grow. Looked at again only when a lane comes or goes: asking where a column
  // lies lays the page out at once, which on every batch would cost a layout each.
  const laneIds = lanes.map((lane) => lane.id).join('\n');
  useLayoutEffect(() => {
    if (!observable) return;
    const screen = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
    const visible: string[] = [];
    for (const [id, element] of columns.current) {
      if (seen.has(id)) continue;
      const grid = element.parentElement?.getBoundingClientRect();
      const rect = element.getBoundingClientRect();
      if (overlaps(rect, screen) && (!grid || overlaps(rect, grid))) visible.push(id);
    }
    if (visible.length > 0) see(visible);
  }, [observable, laneIds, seen, see]);
  return { inView: (id: string) => !observable || seen.has(id), columnRef };
}

export function LaneGrid({ lanes, client, stale }: { lanes: readonly Lane[]; client: TierClient; stale: boolean }) {
  const { inView, columnRef } = useLanesInView(lanes);
  return (
    <div className="lane-grid" data-stale={stale}>
      {lanes.map((lane) => (
        <LaneColumn key={lane.id} lane={lane} client={client} inView={inView(lane.id)} columnRef={columnRef} />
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
  // The shared builder answers the lanes the top bar already built for these same values.
  const lanes = buildLanes(snapshot, taskDeltas, eventsByTask);
  return <LanesView client={client} error={error} lanes={lanes} status={status} />;
}
