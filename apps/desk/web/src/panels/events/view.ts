// The grouping, filtering and rows of the page's one event queue, held by the live store: grouping
// a full queue afresh each time the panel is shown costs the switch a tenth of a second and more.
// Once the panel was shown, the store's flush keeps them following the queue while the panel is
// away, a few times a second and with the filters and toggles it last had, so showing it again
// costs only the last moments' events.
import type { LiveEvent, LoadMode } from '../../lib/events';
import type { NewestFirst } from '../../lib/queue';
import { createGroupFilter, createRowBuilder, createStreamGrouper, DEFAULT_EVENT_FILTERS } from './stream';

export const AWAY_FOLLOW_MS = 250;

export interface QueueView {
  eventQueue: NewestFirst<LiveEvent>;
  eventRate: { mode: LoadMode };
}

export interface EventView {
  // Grouping, filtering and rows each remember the last batch, so a batch costs its own events.
  group: ReturnType<typeof createStreamGrouper>;
  filter: ReturnType<typeof createGroupFilter>;
  rows: ReturnType<typeof createRowBuilder>;
  // The filters and toggles the panel shows, for the following while it is away.
  note(filters: ReadonlySet<string>, collapsed: ReadonlySet<string>): void;
  // Marks the panel shown until the returned function runs.
  show(): () => void;
}

// What the store drives: a flush that moved the queue, and a stop.
export interface OwnedEventView extends EventView {
  queueMoved(): void;
  cancel(): void;
}

export function createEventView(read: () => QueueView): OwnedEventView {
  let filters: ReadonlySet<string> = new Set(DEFAULT_EVENT_FILTERS);
  let collapsed: ReadonlySet<string> = new Set();
  let everShown = false;
  let shown = 0;
  let pending: ReturnType<typeof setTimeout> | null = null;

  const cancel = () => {
    if (pending !== null) clearTimeout(pending);
    pending = null;
  };
  const catchUp = () => {
    pending = null;
    if (shown > 0) return;
    const { eventQueue, eventRate } = read();
    view.rows(view.filter(view.group(eventQueue).groups, filters), collapsed, eventRate.mode);
  };

  const view: OwnedEventView = {
    group: createStreamGrouper(),
    filter: createGroupFilter(),
    rows: createRowBuilder(),
    note(nextFilters, nextCollapsed) {
      filters = nextFilters;
      collapsed = nextCollapsed;
    },
    show() {
      shown += 1;
      everShown = true;
      return () => {
        shown -= 1;
      };
    },
    queueMoved() {
      if (everShown && shown === 0 && pending === null) pending = setTimeout(catchUp, AWAY_FOLLOW_MS);
    },
    cancel,
  };
  return view;
}
