// The Hangar: every agent of the snapshot as a card, two rows of filters, the alert and caveat
// strips and the drawer of the selected card. Read-only; it calls no command. Agent-written
// text is only ever rendered as text.
import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { FieldRow } from '../../components/ViewPieces';
import { useCopyMark } from '../../lib/clipboard';
import { agentRecord } from '../../lib/snapshot';
import { useCommitCount } from '../../bench/probe';
import { useLiveStore } from '../../lib/store';
import {
  buildAgentCards,
  filterRoster,
  groupAgentCards,
  resolveSelection,
  rosterAlerts,
  rosterDetail,
  rosterFreshness,
  stateChipStatus,
  tokenCountText,
  TIER_FILTERS,
  TONE_FILTERS,
  type AgentCard,
  type RosterCaveat,
  type TierFilter,
  type ToneFilter,
} from './roster';

export const COPY_MARK_MS = 1_200;

const bool = (value: boolean): string => (value ? 'true' : 'false');

function RosterHeading({ title, detail }: { title: string; detail: string }) {
  return (
    <div className="section-title">
      <span className="eyebrow">snapshot.agents</span>
      <h2>{title}</h2>
      <span>{detail}</span>
    </div>
  );
}

interface FilterStackProps {
  activeStateToneFilter: ToneFilter;
  activeTierFilter: TierFilter;
  stateToneCounts: Record<ToneFilter, number>;
  tierCounts: Record<TierFilter, number>;
  onStateToneChange: (filter: ToneFilter) => void;
  onTierChange: (filter: TierFilter) => void;
}

interface FilterBarProps<F extends string> {
  label: string;
  filters: readonly { id: F; label: string }[];
  active: F;
  counts: Record<F, number>;
  onChange: (filter: F) => void;
  // Tone buttons name their filter, so an active one takes that filter's tone.
  tagged: boolean;
}

function FilterBar<F extends string>({ label, filters, active, counts, onChange, tagged }: FilterBarProps<F>) {
  return (
    <div className="roster-filter-bar" role="group" aria-label={label}>
      {filters.map(({ id, label: text }) => (
        <button
          key={id}
          type="button"
          aria-pressed={id === active}
          data-active={bool(id === active)}
          data-filter={tagged ? id : undefined}
          onClick={() => onChange(id)}
        >
          {text} {counts[id]}
        </button>
      ))}
    </div>
  );
}

function FilterStack(props: FilterStackProps) {
  return (
    <div className="roster-filter-stack">
      <FilterBar
        label="Agent state and tone filters"
        filters={TONE_FILTERS}
        active={props.activeStateToneFilter}
        counts={props.stateToneCounts}
        onChange={props.onStateToneChange}
        tagged
      />
      <FilterBar
        label="Agent tier filters"
        filters={TIER_FILTERS}
        active={props.activeTierFilter}
        counts={props.tierCounts}
        onChange={props.onTierChange}
        tagged={false}
      />
    </div>
  );
}

function CaveatStrip({ caveat }: { caveat: RosterCaveat | null }) {
  if (!caveat) return null;
  return (
    <div className="agent-roster-caveat" role="status" data-freshness={caveat.freshness}>
      <strong>{caveat.label}</strong>
      <span>{caveat.detail}</span>
    </div>
  );
}

function FieldList({ className, rows }: { className: string; rows: readonly [string, string][] }) {
  return (
    <dl className={className}>
      {rows.map(([label, value]) => (
        <div key={label}>
          <FieldRow label={label} value={value} />
        </div>
      ))}
    </dl>
  );
}

interface AgentCardViewProps {
  card: AgentCard;
  copied: boolean;
  onCopy: (card: AgentCard) => void;
  onSelect: (card: AgentCard) => void;
  selected: boolean;
}

function AgentCardView({ card, copied, onCopy, onSelect, selected }: AgentCardViewProps) {
  const reasons = card.toneReasons.length > 0 ? card.toneReasons.slice(0, 2).join(' | ') : 'no suspect signal';
  return (
    <article className="agent-card" data-tone={card.tone} data-selected={bool(selected)}>
      <button type="button" className="agent-card-main" aria-pressed={selected} onClick={() => onSelect(card)}>
        <span className="task-id">{card.shortName}</span>
        <h3>{card.displayName}</h3>
        <span className="agent-liveness" data-tone={card.tone}>
          {card.toneLabel}
        </span>
        <span className="agent-chip-row">
          <span className="state-chip" data-status={stateChipStatus(card)}>
            {card.state}
          </span>
          <span>{card.stateDetail}</span>
          <span>{card.roleTier}</span>
        </span>
        <FieldList
          className="agent-card-fields"
          rows={[
            ['current', card.currentTaskLabel],
            ['provider', card.provider],
            ['backend', card.backend],
            ['route/tier', `${card.routeSource} / ${card.roleTier}`],
            ['tokens30m', tokenCountText(card.outputTokens30m)],
            ['activity', card.ageLabel],
          ]}
        />
        <span className="agent-reason-line">{reasons}</span>
      </button>
      <div className="agent-command-row">
        <code>{card.logCommand}</code>
        <button type="button" className="agent-copy-button" onClick={() => onCopy(card)}>
          {copied ? 'Copied' : 'Copy command'}
        </button>
      </div>
    </article>
  );
}

function DrawerSection({ title, rows, children }: { title: string; rows: readonly [string, string][]; children?: ReactNode }) {
  return (
    <section>
      <h3>{title}</h3>
      <FieldList className="task-drawer-fields" rows={rows} />
      {children}
    </section>
  );
}

function AgentDrawer({ card, idleText }: { card: AgentCard | null; idleText: string }) {
  if (!card) {
    return (
      <aside className="agent-drawer" data-empty="true">
        <RosterHeading title="Select an agent" detail="drawer idle" />
        <p>{idleText}</p>
      </aside>
    );
  }
  return (
    <aside className="agent-drawer" data-tone={card.tone}>
      <RosterHeading title={card.shortName} detail={card.fullName} />
      <div className="agent-drawer-banner" data-tone={card.tone}>
        <strong>{card.toneLabel}</strong>{' '}
        <span>{card.toneReasons.length > 0 ? card.toneReasons.join(' | ') : 'neutral roster state'}</span>
      </div>
      <DrawerSection
        title="Agent metadata"
        rows={[
          ['state', card.state],
          ['detail', card.stateDetail],
          ['tier', card.roleTier],
          ['alive', bool(agentRecord(card.agent).alive)],
          ['pending', tokenCountText(card.pending)],
          ['blocked', bool(card.hasBlockedQueue)],
        ]}
      />
      <DrawerSection
        title="Truth instrument"
        rows={[
          ['liveness', card.liveness],
          ['activity age', card.ageLabel],
          ['age band', card.ageBand],
          ['tokens30m', tokenCountText(card.outputTokens30m)],
          ['suspect zero', card.suspectZero ? 'candidate' : 'no'],
          ['provider known', bool(card.providerKnown)],
        ]}
      />
      <DrawerSection
        title="Current task"
        rows={[
          ['task id', card.currentTaskId ?? 'NA'],
          ['title', card.currentTaskTitle ?? 'NA'],
          ['claim', card.currentTaskLabel],
        ]}
      />
      <DrawerSection
        title="Provider / route"
        rows={[
          ['provider', card.provider],
          ['backend', card.backend],
          ['model', card.model],
          ['source', card.routeSource],
          ['conflict', bool(card.routeConflict)],
          ['fallbacks', card.fallbackLabel],
        ]}
      >
        {card.routeConflict && <pre>{card.routeConflictDetail}</pre>}
      </DrawerSection>
      <section>
        <h3>Diagnostic command</h3>
        <pre>{card.logCommand}</pre>
      </section>
    </aside>
  );
}

export function AgentRosterPanel() {
  if (__QUARNEL_BENCH__) useCommitCount('hangar');
  const { agents, managerAlive, staleSeconds } = useLiveStore((s) => s.doc);
  const fresh = useMemo(() => rosterFreshness(staleSeconds, managerAlive), [staleSeconds, managerAlive]);

  const [tierFilter, setTierFilter] = useState<TierFilter>('all');
  const [toneFilter, setToneFilter] = useState<ToneFilter>('all');
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [copiedId, copy] = useCopyMark<string>(COPY_MARK_MS);

  const cards = useMemo(() => buildAgentCards(agents, fresh), [agents, fresh]);
  const alerts = useMemo(() => rosterAlerts(cards), [cards]);
  const view = useMemo(() => filterRoster(cards, toneFilter, tierFilter), [cards, toneFilter, tierFilter]);
  const groups = useMemo(() => groupAgentCards(view.shown), [view]);

  // A selected card that the filters or a new snapshot took away hands the drawer on.
  const shownId = resolveSelection(selectedId, view.shown);
  useEffect(() => {
    if (shownId !== selectedId) setSelectedId(shownId);
  }, [shownId, selectedId]);
  const selected = shownId === null ? null : (view.shown.find((card) => card.id === shownId) ?? null);

  const filters = (
    <FilterStack
      activeStateToneFilter={toneFilter}
      activeTierFilter={tierFilter}
      stateToneCounts={view.toneCounts}
      tierCounts={view.tierCounts}
      onStateToneChange={setToneFilter}
      onTierChange={setTierFilter}
    />
  );

  if (agents.length === 0) {
    return (
      <section className="panel agent-roster-panel">
        <RosterHeading title="Agent Roster" detail={rosterDetail(0)} />
        {filters}
        <CaveatStrip caveat={fresh.caveat} />
        <div className="empty-panel">
          <strong>No backend roster available</strong>
          <span>snapshot.agents is empty or unavailable; no fake roles are rendered.</span>
        </div>
        <AgentDrawer card={null} idleText="Roster details will appear after a real AgentView is selected." />
      </section>
    );
  }

  return (
    <section className="panel agent-roster-panel">
      <RosterHeading title="Agent Roster" detail={rosterDetail(agents.length)} />
      {filters}
      <CaveatStrip caveat={fresh.caveat} />
      {alerts.length > 0 && (
        <ul className="agent-alert-strip" aria-label="Agent roster alerts">
          {alerts.map((alert) => (
            <li key={alert.label} data-tone={alert.tone}>
              {alert.count} {alert.label}
            </li>
          ))}
        </ul>
      )}
      <div className="agent-roster-layout" data-single={bool(agents.length === 1)}>
        <div className="agent-group-stack">
          {groups.length === 0 ? (
            <div className="empty-panel">
              <strong>No agents in this filter</strong>
              <span>Alert counts above still reflect the full real roster.</span>
            </div>
          ) : (
            groups.map((group) => (
              <section className="agent-group" key={`${group.state}\u0000${group.tier}`}>
                <header>
                  <h3>{group.state}</h3>
                  <span>{group.tier}</span>
                  <span>{group.agents.length}</span>
                </header>
                <div className="agent-card-grid">
                  {group.agents.map((card, index) => (
                    <AgentCardView
                      // Two records may share a name; their place keeps their views apart.
                      key={`${card.id}\u0000${index}`}
                      card={card}
                      copied={copiedId === card.id}
                      onCopy={(c) => copy(c.id, c.logCommand)}
                      onSelect={(c) => setSelectedId(c.id)}
                      selected={card.id === shownId}
                    />
                  ))}
                </div>
              </section>
            ))
          )}
        </div>
        <AgentDrawer
          card={selected}
          idleText="Click a real roster card to inspect route, liveness, and current task metadata."
        />
      </div>
    </section>
  );
}
