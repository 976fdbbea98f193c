// The Events panel: the live queue grouped by task, filter chips, a load meter that thins the
// rows under load, and a virtualised list that follows the newest event until the user scrolls
// away. Read-only; it calls no command. Agent-written text is only ever rendered as text.
import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { SectionTitle, SummaryPill } from '../../components/ViewPieces';
import { formatTimeOfDay } from '../../frame/texts';
import { eventShortName, type LiveEvent, type LoadMode } from '../../lib/events';
import { formatCount, summarizePayload } from '../../lib/format';
import type { StoreStatus } from '../../lib/freshness';
import { isObject } from '../../lib/json';
import { FLUSH_DEADLINE_MS, useLiveStore } from '../../lib/store';
import {
  BUILT_IN_FILTERS,
  DEFAULT_EVENT_FILTERS,
  EVENT_ROW_HEIGHT_PX,
  factsOf,
  followReducer,
  GROUP_ROW_HEIGHT_PX,
  initialFollow,
  isAtBottom,
  isCollapsed,
  loadMeterHeading,
  loadMeterText,
  showsTail,
  tailText,
  topAgentsOf,
  VIRTUAL_OVERSCAN_ROWS,
  WORKSPACE_GROUP,
  type FollowAction,
  type FollowState,
  type TaskGroup,
} from './stream';

// How long after a wheel turn, touch or key press a scroll still counts as the user's.
const USER_SCROLL_WINDOW_MS = 1_000;

const bool = (value: boolean): string => (value ? 'true' : 'false');

const timeOfDay = (ms: number): string => formatTimeOfDay(new Date(ms));

function toggled(set: ReadonlySet<string>, id: string): Set<string> {
  const next = new Set(set);
  if (!next.delete(id)) next.add(id);
  return next;
}

interface FilterChipProps {
  active: boolean;
  count: number;
  label: string;
  onClick: () => void;
}

function FilterChip({ active, count, label, onClick }: FilterChipProps) {
  return (
    <button type="button" className="filter-chip" data-active={bool(active)} aria-pressed={active} onClick={onClick}>
      {label} {formatCount(count)}
    </button>
  );
}

interface GroupRowProps {
  collapsed: boolean;
  group: TaskGroup;
  mode: LoadMode;
  onToggle: (id: string) => void;
}

// Rows are memoised: the list renders again for every batch and every scroll step, and a row
// whose event or group did not change draws the same.
const GroupRow = memo(function GroupRow({ collapsed, group, mode, onToggle }: GroupRowProps) {
  return (
    <button
      type="button"
      className="event-group-row"
      data-mode={mode}
      aria-expanded={!collapsed}
      onClick={() => onToggle(group.id)}
    >
      <span className="collapse-glyph" aria-hidden="true">
        {collapsed ? '▸' : '▾'}
      </span>
      <span className="task-id">{group.label}</span>
      <span>{group.events.length} events</span>
      <span>{group.kinds.length > 0 ? group.kinds.slice(0, 3).join(', ') : 'unknown kind'}</span>
      <span>{group.hasCostAnomaly ? 'cost-anomaly' : ''}</span>
      <span>{group.hasLowTier ? 'tier<L2' : ''}</span>
      <time>{timeOfDay(group.latestAtMs)}</time>
    </button>
  );
});

const EventRow = memo(function EventRow({ event }: { event: LiveEvent }) {
  const facts = factsOf(event);
  return (
    <article className="event-row" data-malformed={bool(facts.malformed)}>
      <span>{eventShortName(event.name)}</span>
      <span>{facts.kind}</span>
      <span>{facts.taskId ?? WORKSPACE_GROUP}</span>
      <span>{facts.agent ?? 'no agent'}</span>
      <span>{summarizePayload(isObject(event.payload) ? event.payload : {})}</span>
      <time>{timeOfDay(event.receivedAtMs)}</time>
    </article>
  );
});

export function EventStreamPanel({ status }: { status: StoreStatus }) {
  const queue = useLiveStore((s) => s.eventQueue);
  const counts = useLiveStore((s) => s.eventCounts);
  const rate = useLiveStore((s) => s.eventRate);
  const { mode, perSecond, total } = rate;

  const [activeFilters, setActiveFilters] = useState<ReadonlySet<string>>(() => new Set(DEFAULT_EVENT_FILTERS));
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set());

  // The store's grouping of its queue: each step remembers the last batch, so a batch costs its
  // own events, and it kept following the queue while the panel was away.
  const live = useLiveStore((s) => s.eventView);
  const grouped = useMemo(() => live.group(queue), [live, queue]);
  const { groups, malformed } = grouped;
  const agentChips = useMemo(() => topAgentsOf(grouped.agentCounts), [grouped]);
  const filtered = useMemo(() => live.filter(groups, activeFilters), [live, groups, activeFilters]);
  const rows = useMemo(() => live.rows(filtered, collapsed, mode), [live, filtered, collapsed, mode]);
  useEffect(() => live.note(activeFilters, collapsed), [live, activeFilters, collapsed]);
  useEffect(() => live.show(), [live]);

  // The follow state lives in a ref as well: scroll handlers and animation frames read it
  // between renders, and a frame must not drag the view back down once the user left.
  const followRef = useRef<FollowState>(initialFollow(total));
  const [follow, setFollow] = useState<FollowState>(followRef.current);
  // The count of events seen lives in the ref alone: the view shows only whether it follows and
  // how many arrived meanwhile, and drawing the list again for each batch's count costs a frame.
  const apply = useCallback((action: FollowAction) => {
    const before = followRef.current;
    const next = followReducer(before, action);
    if (next === before) return;
    followRef.current = next;
    if (next.following !== before.following || next.newEvents !== before.newEvents) setFollow(next);
  }, []);

  const streamRef = useRef<HTMLDivElement | null>(null);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => streamRef.current,
    estimateSize: (index) => (rowsRef.current[index]?.type === 'group' ? GROUP_ROW_HEIGHT_PX : EVENT_ROW_HEIGHT_PX),
    getItemKey: (index) => rowsRef.current[index]?.key ?? index,
    overscan: VIRTUAL_OVERSCAN_ROWS,
  });

  const scrollToEnd = useCallback(() => {
    const last = rowsRef.current.length - 1;
    if (last >= 0 && streamRef.current) virtualizer.scrollToIndex(last, { align: 'end' });
  }, [virtualizer]);
  // At the next frame, so the new rows are laid out first, or after the store's flush deadline
  // when frames come slowly (a hidden or unfocused window); one pending scroll serves them all.
  const pendingScroll = useRef<{ frame: number; timer: ReturnType<typeof setTimeout> } | null>(null);
  const cancelScroll = useCallback(() => {
    const pending = pendingScroll.current;
    if (!pending) return;
    cancelAnimationFrame(pending.frame);
    clearTimeout(pending.timer);
    pendingScroll.current = null;
  }, []);
  const scrollToEndSoon = useCallback(() => {
    if (pendingScroll.current) return;
    const run = () => {
      cancelScroll();
      if (followRef.current.following) scrollToEnd();
    };
    pendingScroll.current = { frame: requestAnimationFrame(run), timer: setTimeout(run, FLUSH_DEADLINE_MS) };
  }, [cancelScroll, scrollToEnd]);
  useEffect(() => cancelScroll, [cancelScroll]);

  useEffect(() => {
    if (total > followRef.current.seenTotal && followRef.current.following) scrollToEndSoon();
    apply({ type: 'total', total });
  }, [total, apply, scrollToEndSoon]);

  useEffect(() => {
    if (follow.following && rows.length > 0) scrollToEndSoon();
  }, [follow.following, rows.length, scrollToEndSoon]);

  // What makes a scroll the user's: a wheel turn, touch or key press shortly before, or a
  // pointer held on the stream (its scroll bar), and the view moving up.
  const input = useRef({ at: Number.NEGATIVE_INFINITY, pointerDown: false, lastTop: 0 });
  const noteInput = useCallback(() => {
    input.current.at = performance.now();
  }, []);
  useEffect(() => {
    const release = () => {
      input.current.pointerDown = false;
    };
    window.addEventListener('pointerup', release);
    window.addEventListener('pointercancel', release);
    return () => {
      window.removeEventListener('pointerup', release);
      window.removeEventListener('pointercancel', release);
    };
  }, []);
  const onScroll = useCallback(() => {
    const el = streamRef.current;
    if (!el) return;
    const seen = input.current;
    const recent = seen.pointerDown || performance.now() - seen.at < USER_SCROLL_WINDOW_MS;
    const byUser = recent && el.scrollTop < seen.lastTop;
    seen.lastTop = el.scrollTop;
    apply({ type: 'scrolled', atBottom: isAtBottom(el.scrollHeight, el.scrollTop, el.clientHeight), byUser });
  }, [apply]);

  const onTail = () => {
    apply({ type: 'tail' });
    scrollToEnd();
  };
  const onToggleGroup = useCallback((id: string) => setCollapsed((set) => toggled(set, id)), []);
  const onChip = (id: string) => setActiveFilters((set) => toggled(set, id));

  const retained = queue.length;
  let stream;
  if (status === 'loading' && retained === 0) {
    stream = (
      <div className="event-stream-shell loading">
        <div className="event-skeleton" />
        <div className="event-skeleton" />
        <div className="event-skeleton" />
      </div>
    );
  } else if (retained === 0) {
    stream = (
      <div className="empty-panel">
        <strong>No events yet.</strong>
        <span>The filter bar is active; live bus writes will appear here.</span>
      </div>
    );
  } else if (rows.length === 0) {
    stream = (
      <div className="empty-panel">
        <strong>Filters active — 0 of {retained} shown.</strong>
        <span>Reset filters to inspect the full append-only stream.</span>
      </div>
    );
  } else {
    stream = (
      <div className="event-stream-shell">
        <div className="stream-meta">
          <span>{filtered.length} task groups</span> · <span>{rows.length} virtual rows</span> ·{' '}
          <span>{activeFilters.size === 0 ? 'all filters off' : `${activeFilters.size} filters on`}</span>
        </div>
        <div
          className="event-stream"
          ref={streamRef}
          tabIndex={0}
          onScroll={onScroll}
          onWheel={noteInput}
          onTouchMove={noteInput}
          onKeyDown={noteInput}
          onPointerDown={() => {
            input.current.pointerDown = true;
          }}
        >
          <div className="event-virtual-spacer" style={{ height: virtualizer.getTotalSize() }}>
            {virtualizer.getVirtualItems().map((item) => {
              const row = rows[item.index];
              if (!row) return null;
              return (
                <div
                  key={item.key}
                  className="event-virtual-row"
                  data-row-type={row.type}
                  data-index={item.index}
                  style={{ transform: `translateY(${item.start}px)` }}
                >
                  {row.type === 'group' ? (
                    <GroupRow
                      collapsed={isCollapsed(row.group, collapsed, mode)}
                      group={row.group}
                      mode={mode}
                      onToggle={onToggleGroup}
                    />
                  ) : (
                    <EventRow event={row.event} />
                  )}
                </div>
              );
            })}
          </div>
        </div>
        {showsTail(follow) && (
          <button type="button" className="tail-fab" onClick={onTail}>
            {tailText(follow.newEvents)}
          </button>
        )}
      </div>
    );
  }

  return (
    <section className="panel event-panel">
      <SectionTitle title="Bus Events" detail={`${retained}/${total} retained · ${perSecond} ev/s`} />
      <div className="event-toolbar">
        <div className="event-counts compact" role="group" aria-label="Push event counts">
          <SummaryPill label="Bus" value={formatCount(counts['qn://bus-event'])} />
          <SummaryPill label="Tasks" value={formatCount(counts['qn://task-changed'])} />
          <SummaryPill label="Life" value={formatCount(counts['qn://lifecycle-tick'])} />
          <SummaryPill label="Snap" value={formatCount(counts['qn://snapshot'])} />
        </div>
        <div className="load-meter" data-mode={mode}>
          <strong>{loadMeterHeading(mode)}</strong>
          <span>{loadMeterText(mode, perSecond, retained, total)}</span>
        </div>
      </div>
      <div className="event-filter-bar" role="group" aria-label="Event filters">
        {BUILT_IN_FILTERS.map(({ id, label }) => (
          <FilterChip
            key={id}
            active={activeFilters.has(id)}
            count={grouped.filterCounts.get(id) ?? 0}
            label={label}
            onClick={() => onChip(id)}
          />
        ))}
        {agentChips.map((chip) => (
          <FilterChip
            key={chip.id}
            active={activeFilters.has(chip.id)}
            count={chip.count}
            label={`agent_role:${chip.label}`}
            onClick={() => onChip(chip.id)}
          />
        ))}
        <button type="button" className="filter-reset" onClick={() => setActiveFilters(new Set(DEFAULT_EVENT_FILTERS))}>
          reset
        </button>
      </div>
      {malformed > 0 && (
        <div className="panel-warning">
          <strong>Skipped {malformed} malformed event lines.</strong>
          <span>Stream continues; bad rows are visible as partial-success records.</span>
        </div>
      )}
      {stream}
    </section>
  );
}
