// The Hangar's view model: one card per agent record of the snapshot, judged by its liveness,
// activity age, provider and backend, route conflict, blocked queue and the freshness of the
// whole snapshot; the filters, counts, alerts, groups and selection over those cards.
import { formatCount } from '../../lib/format';
import { freshness, isDegraded, staleLabel, type Freshness } from '../../lib/freshness';
import { isObject, textAt } from '../../lib/json';
import { agentRecord } from '../../lib/snapshot';

export const AGE_WARN_SEC = 7_200;
export const AGE_CRITICAL_SEC = 21_600;

export type RoleTier = 'coordinator' | 'builder' | 'reviewer' | 'other';
export type AgeBand = 'fresh' | 'warn' | 'critical' | 'na';
export type Tone = 'red' | 'amber' | 'live' | 'neutral';

export interface ToneRecord {
  tone: Tone;
  label: string;
  reasons: string[];
}

export interface RosterCaveat {
  freshness: Freshness;
  label: string;
  detail: string;
}

export interface RosterFreshness {
  staleSeconds: number | null;
  managerAlive: boolean | null;
  freshness: Freshness;
  degraded: boolean;
  caveat: RosterCaveat | null;
}

export interface AgentCard {
  agent: unknown;
  id: string;
  shortName: string;
  fullName: string;
  displayName: string;
  state: string;
  stateDetail: string;
  roleTier: RoleTier;
  provider: string;
  backend: string;
  model: string;
  routeSource: string;
  currentTaskId: string | null;
  currentTaskTitle: string | null;
  currentTaskLabel: string;
  outputTokens30m: number | null;
  ageBand: AgeBand;
  ageLabel: string;
  liveness: string;
  tone: Tone;
  toneLabel: string;
  toneReasons: string[];
  pending: number;
  hasBlockedQueue: boolean;
  routeConflict: boolean;
  routeConflictDetail: string;
  fallbackLabel: string;
  providerKnown: boolean;
  suspectZero: boolean;
  stalled: boolean;
  naOrStale: boolean;
  logCommand: string;
}

// ---- reading one record -------------------------------------------------------------------

const lower = (text: string | null): string | null => (text === null ? null : text.toLowerCase());

const isPlainObject = (value: unknown): value is Record<string, unknown> => isObject(value) && !Array.isArray(value);

// JSON as the drawer shows it: a text as is, anything else indented.
function displayText(value: unknown): string {
  if (value === null || value === undefined) return 'NA';
  if (typeof value === 'string') return value;
  return JSON.stringify(value, null, 2) ?? 'NA';
}

function modelText(value: unknown): string | null {
  if (typeof value === 'string') return value.trim() === '' ? null : value.trim();
  if (!isPlainObject(value)) return null;
  for (const key of ['id', 'name', 'model']) {
    const text = textAt(value, [key]);
    if (text !== null) return text;
  }
  return null;
}

function fallbackLabelOf(value: unknown): string {
  if (Array.isArray(value)) {
    if (value.length === 0) return 'none';
    const itemText = (item: unknown) => (typeof item === 'string' && item.trim() !== '' ? item.trim() : displayText(item));
    return value.map(itemText).join(' -> ');
  }
  if (isPlainObject(value)) return displayText(value);
  if (typeof value === 'string' && value.trim() !== '') return value.trim();
  return 'NA';
}

const SUBSTRING_TIERS: readonly [RoleTier, readonly string[]][] = [
  ['reviewer', ['reviewer', 'referee', 'c2', 'b2']],
  ['coordinator', ['ceo', 'coo', 'cao', 'cqo', 'advisor', 'architect', 'pm', 'ec', 'a0']],
  ['builder', ['engineer', 'qa', 'theorist', 'replicator', 'ra-', 'ra_', 'stata', 'python', 'builder', 'a1', 'b1', 'c1']],
];

// The first group with a matching substring wins, so "B2_Architect_1" is a reviewer.
export function roleTierOf(text: string): RoleTier {
  const haystack = text.toLowerCase();
  for (const [tier, needles] of SUBSTRING_TIERS) if (needles.some((needle) => haystack.includes(needle))) return tier;
  return 'other';
}

export function ageBandOf(seconds: number | null): AgeBand {
  if (seconds === null) return 'na';
  if (seconds > AGE_CRITICAL_SEC) return 'critical';
  if (seconds > AGE_WARN_SEC) return 'warn';
  return 'fresh';
}

// 9000 s read 2.5h; ten hours and more read in whole hours.
export function durationText(seconds: number): string {
  if (seconds < 60) return `${Math.round(seconds)}s`;
  if (seconds < 3_600) return `${Math.round(seconds / 60)}m`;
  if (seconds < 36_000) return `${(seconds / 3_600).toFixed(1)}h`;
  return `${Math.floor(seconds / 3_600)}h`;
}

export function ageLabelOf(seconds: number | null): string {
  if (seconds === null) return 'age: NA';
  if (seconds > AGE_CRITICAL_SEC) return `CRITICAL >6h (${durationText(seconds)})`;
  if (seconds > AGE_WARN_SEC) return `WARN >2h (${durationText(seconds)})`;
  return `updated ${durationText(seconds)} ago`;
}

export function tokenCountText(value: number | null): string {
  return value === null ? 'not tracked' : formatCount(value);
}

// The value after its "provider:" or "backend:" prefix, lower-cased; known when neither is
// empty or "unknown".
function afterPrefix(text: string, prefix: string): string {
  const match = new RegExp(`^${prefix}:\\s*`, 'i').exec(text);
  return (match ? text.slice(match[0].length) : text).trim().toLowerCase();
}

function isKnown(provider: string, backend: string): boolean {
  const values = [afterPrefix(provider, 'provider'), afterPrefix(backend, 'backend')];
  return values.every((value) => value !== '' && value !== 'unknown');
}

export interface ToneInput {
  activeLike: boolean;
  ageBand: AgeBand;
  hasBlockedQueue: boolean;
  liveness: string;
  pending: number;
  providerKnown: boolean;
  routeConflict: boolean;
  snapshotDegraded: boolean;
  snapshotFreshness: Freshness;
  state: string;
  suspectZero: boolean;
}

export function amberLabel(input: ToneInput): string {
  const { snapshotFreshness: fresh, liveness } = input;
  if (fresh === 'dead') return 'KERNEL_DEAD';
  if (fresh === 'stale') return 'STALE SNAPSHOT';
  if (input.suspectZero) return 'SUSPECT_ZERO';
  if (liveness === 'suspect_stall') return 'SUSPECT_STALL';
  if (liveness === 'suspect_churn') return 'SUSPECT_CHURN';
  if (input.state === 'blocked' || input.hasBlockedQueue) return 'BLOCKED';
  if (input.routeConflict) return 'ROUTE_CONFLICT';
  if (!input.providerKnown) return 'UNKNOWN_PROVIDER';
  if (input.ageBand === 'warn' || input.ageBand === 'na') return 'STALE';
  if (liveness === 'ok_idle') return 'OK_IDLE';
  return 'AMBER';
}

export function agentTone(input: ToneInput): ToneRecord {
  const { activeLike, ageBand, liveness } = input;
  const reasons: string[] = [];
  const add = (when: boolean, reason: string) => {
    if (when) reasons.push(reason);
  };
  if (input.snapshotDegraded) {
    add(input.snapshotFreshness === 'dead', 'snapshot freshness=dead (manager_alive=false)');
    add(input.snapshotFreshness === 'stale', 'snapshot freshness=stale');
  }
  add(ageBand === 'critical', 'CRITICAL >6h stale');
  add(liveness === 'suspect_stall', 'SUSPECT_STALL from AgentView.liveness');
  add(input.state === 'blocked' || input.hasBlockedQueue, 'blocked queue signal');
  add(
    input.state === 'offline' && (activeLike || input.pending > 0 || input.hasBlockedQueue),
    'offline with active or queued work',
  );
  if (ageBand === 'critical') {
    return { tone: 'red', label: liveness === 'suspect_stall' ? 'STALL' : 'CRITICAL', reasons };
  }
  add(liveness === 'suspect_churn', 'SUSPECT_CHURN from AgentView.liveness');
  add(liveness === 'unknown' && activeLike, 'unknown liveness on claimed work');
  add(!input.providerKnown, 'provider unknown blocks live-green');
  add(input.routeConflict, 'route conflict');
  add(ageBand === 'warn', 'WARN >2h stale');
  add(ageBand === 'na' && activeLike, 'activity age NA');
  add(input.suspectZero, 'SUSPECT_ZERO candidate');
  if (reasons.length > 0) return { tone: 'amber', label: amberLabel(input), reasons };
  if (liveness === 'live' && ageBand === 'fresh' && input.providerKnown && !input.snapshotDegraded) {
    return {
      tone: 'live',
      label: 'LIVE',
      reasons: ['AgentView.liveness=live', 'fresh <=2h', 'known provider', 'snapshot not stale/dead'],
    };
  }
  return { tone: 'neutral', label: liveness === 'ok_idle' ? 'OK_IDLE' : liveness.toUpperCase(), reasons: [] };
}

export function rosterCaveat(value: Freshness, staleSeconds: number | null): RosterCaveat | null {
  if (value === 'dead') {
    return {
      freshness: value,
      label: staleLabel(value, staleSeconds) ?? 'stale',
      detail: 'snapshot.agents is retained but stale; manager_alive=false blocks live-green until the kernel returns.',
    };
  }
  if (value === 'stale') {
    return {
      freshness: value,
      label: staleLabel(value, staleSeconds) ?? 'stale',
      detail: 'snapshot.agents is retained but stale; cards are stamped stale instead of hidden or treated as live.',
    };
  }
  return null;
}

export function rosterFreshness(staleSeconds: number | null, managerAlive: boolean | null): RosterFreshness {
  const value = freshness(staleSeconds, managerAlive);
  return {
    staleSeconds,
    managerAlive,
    freshness: value,
    degraded: isDegraded(value),
    caveat: rosterCaveat(value, staleSeconds),
  };
}

const ACTIVE_DETAILS = new Set(['claimed', 'active_output']);

export function buildAgentCard(agent: unknown, fresh: RosterFreshness): AgentCard {
  const record = agentRecord(agent);
  const shortName = record.short ?? 'unknown';
  const fullName = record.full ?? shortName;
  const state = lower(record.state) ?? 'unknown';
  const stateDetail = lower(record.stateDetail) ?? 'unknown';
  const routeProvider = record.route.provider;
  const routeBackend = record.route.backend ?? record.backend;
  const provider = `provider: ${routeProvider ?? 'unknown'}`;
  const backend = `backend: ${routeBackend ?? 'unknown'}`;

  const currentTask = record.currentTask;
  const currentTaskId = textAt(currentTask, ['task_id']) ?? textAt(currentTask, ['id']);
  const currentTaskTitle = textAt(currentTask, ['title']);
  const activeLike = isPlainObject(currentTask) || state === 'working' || ACTIVE_DETAILS.has(stateDetail);
  const currentTaskLabel =
    currentTaskId !== null
      ? [currentTaskId, currentTaskTitle].filter((part) => part !== null).join(' - ')
      : activeLike
        ? 'NA - no readable runtime'
        : 'no active claim';

  const outputTokens30m = record.outputTokens30m;
  const activitySec = record.logActivitySec;
  const ageBand = ageBandOf(activitySec);
  // The back end always writes a liveness; a record without one is judged as "unknown".
  const liveness = record.liveness ?? 'unknown';
  const pending = record.pending ?? 0;
  const { hasBlockedQueue } = record;
  const routeConflict = record.route.conflict;
  const providerKnown = isKnown(provider, backend);
  const suspectZero = activeLike && outputTokens30m === 0 && ageBand !== 'fresh';

  const tone = agentTone({
    activeLike,
    ageBand,
    hasBlockedQueue,
    liveness,
    pending,
    providerKnown,
    routeConflict,
    snapshotDegraded: fresh.degraded,
    snapshotFreshness: fresh.freshness,
    state,
    suspectZero,
  });

  return {
    agent,
    id: `${shortName}:${fullName}`,
    shortName,
    fullName,
    displayName: shortName === fullName ? shortName : `${shortName} / ${fullName}`,
    state,
    stateDetail,
    roleTier: roleTierOf(`${shortName} ${fullName}`),
    provider,
    backend,
    model: modelText(record.route.model) ?? modelText(record.model) ?? 'model: NA',
    routeSource: record.route.backendSource ?? 'unknown',
    currentTaskId,
    currentTaskTitle,
    currentTaskLabel,
    outputTokens30m,
    ageBand,
    ageLabel: ageLabelOf(activitySec),
    liveness,
    tone: tone.tone,
    toneLabel: tone.label,
    toneReasons: tone.reasons,
    pending,
    hasBlockedQueue,
    routeConflict,
    routeConflictDetail: routeConflict ? displayText(record.route.conflictDetail) : 'NA',
    fallbackLabel: fallbackLabelOf(record.fallbacks),
    providerKnown,
    suspectZero,
    stalled: liveness === 'suspect_stall' || (activeLike && (ageBand === 'warn' || ageBand === 'critical')),
    naOrStale: ageBand !== 'fresh',
    logCommand: `quarnel logs ${shortName}`,
  };
}

// ---- order, filters, counts, alerts, groups -------------------------------------------------

const STATE_ORDER: Readonly<Record<string, number>> = { working: 0, blocked: 1, queued: 2, idle: 3, offline: 4 };
const TIER_ORDER: Readonly<Record<RoleTier, number>> = { coordinator: 0, builder: 1, reviewer: 2, other: 3 };
const TONE_ORDER: Readonly<Record<Tone, number>> = { red: 0, amber: 1, live: 2, neutral: 3 };

const stateRank = (state: string): number => (Object.hasOwn(STATE_ORDER, state) ? STATE_ORDER[state] : 5);

const collator = new Intl.Collator();

export function compareAgentCards(a: AgentCard, b: AgentCard): number {
  return (
    stateRank(a.state) - stateRank(b.state) ||
    TIER_ORDER[a.roleTier] - TIER_ORDER[b.roleTier] ||
    TONE_ORDER[a.tone] - TONE_ORDER[b.tone] ||
    collator.compare(a.shortName, b.shortName)
  );
}

// Every record of the roster as a card, in card order.
export function buildAgentCards(agents: readonly unknown[], fresh: RosterFreshness): AgentCard[] {
  return agents.map((agent) => buildAgentCard(agent, fresh)).sort(compareAgentCards);
}

export const TONE_FILTERS = [
  { id: 'all', label: 'All states' },
  { id: 'live_fresh', label: 'Live/fresh' },
  { id: 'amber_suspect', label: 'Amber suspect' },
  { id: 'red_critical', label: 'Red critical' },
  { id: 'stall', label: 'STALL' },
  { id: 'suspect_zero', label: 'SUSPECT_ZERO' },
  { id: 'na_stale', label: 'NA/stale' },
] as const;
export type ToneFilter = (typeof TONE_FILTERS)[number]['id'];

export const TIER_FILTERS = [
  { id: 'all', label: 'All' },
  { id: 'builder', label: 'Builder' },
  { id: 'reviewer', label: 'Reviewer' },
  { id: 'coordinator', label: 'Coordinator' },
] as const;
export type TierFilter = (typeof TIER_FILTERS)[number]['id'];

export function matchesToneFilter(card: AgentCard, filter: ToneFilter): boolean {
  switch (filter) {
    case 'all':
      return true;
    case 'live_fresh':
      return card.tone === 'live';
    case 'amber_suspect':
      return card.tone === 'amber';
    case 'red_critical':
      return card.tone === 'red';
    case 'stall':
      return card.stalled;
    case 'suspect_zero':
      return card.suspectZero;
    case 'na_stale':
      return card.naOrStale;
  }
}

export function matchesTierFilter(card: AgentCard, filter: TierFilter): boolean {
  return filter === 'all' || card.roleTier === filter;
}

export interface RosterView {
  shown: AgentCard[];
  // Each row counts what the user would see after pressing its button: the tone buttons over
  // the cards of the active tier, the tier buttons over the cards of the active tone.
  toneCounts: Record<ToneFilter, number>;
  tierCounts: Record<TierFilter, number>;
}

export function filterRoster(cards: readonly AgentCard[], tone: ToneFilter, tier: TierFilter): RosterView {
  const toneCounts = Object.fromEntries(TONE_FILTERS.map((f) => [f.id, 0])) as Record<ToneFilter, number>;
  const tierCounts = Object.fromEntries(TIER_FILTERS.map((f) => [f.id, 0])) as Record<TierFilter, number>;
  const shown: AgentCard[] = [];
  for (const card of cards) {
    const inTier = matchesTierFilter(card, tier);
    const inTone = matchesToneFilter(card, tone);
    if (inTier) for (const f of TONE_FILTERS) if (matchesToneFilter(card, f.id)) toneCounts[f.id] += 1;
    if (inTone) for (const f of TIER_FILTERS) if (matchesTierFilter(card, f.id)) tierCounts[f.id] += 1;
    if (inTier && inTone) shown.push(card);
  }
  return { shown, toneCounts, tierCounts };
}

export interface RosterAlert {
  label: string;
  count: number;
  tone: 'red' | 'amber';
}

// Totals over the whole roster, whatever the filters show.
export function rosterAlerts(cards: readonly AgentCard[]): RosterAlert[] {
  const count = (test: (card: AgentCard) => boolean) => cards.filter(test).length;
  const red = count((card) => card.tone === 'red');
  const redOrAmber = red > 0 ? 'red' : 'amber';
  const alerts: RosterAlert[] = [
    { label: 'red critical', count: red, tone: 'red' },
    { label: 'STALL', count: count((card) => card.stalled), tone: redOrAmber },
    { label: 'SUSPECT_ZERO', count: count((card) => card.suspectZero), tone: 'amber' },
    { label: 'NA/stale', count: count((card) => card.naOrStale), tone: redOrAmber },
  ];
  return alerts.filter((alert) => alert.count > 0);
}

export interface AgentGroup {
  state: string;
  tier: RoleTier;
  agents: AgentCard[];
}

export function groupAgentCards(cards: readonly AgentCard[]): AgentGroup[] {
  const groups = new Map<string, AgentGroup>();
  for (const card of cards) {
    const key = JSON.stringify([card.state, card.roleTier]);
    let group = groups.get(key);
    if (!group) {
      group = { state: card.state, tier: card.roleTier, agents: [] };
      groups.set(key, group);
    }
    group.agents.push(card);
  }
  return [...groups.values()].sort(
    (a, b) => stateRank(a.state) - stateRank(b.state) || TIER_ORDER[a.tier] - TIER_ORDER[b.tier],
  );
}

export type StateChipStatus = 'question' | 'verified' | 'claimed' | 'open';

export function stateChipStatus(card: Pick<AgentCard, 'tone' | 'state'>): StateChipStatus {
  if (card.tone === 'red' || card.tone === 'amber') return 'question';
  if (card.tone === 'live') return 'verified';
  return card.state === 'working' ? 'claimed' : 'open';
}

// The card the drawer shows: the selected one while it is shown, else the first shown card;
// none before the user first picks one, and none when nothing is shown.
export function resolveSelection(selectedId: string | null, shown: readonly AgentCard[]): string | null {
  if (selectedId === null) return null;
  if (shown.some((card) => card.id === selectedId)) return selectedId;
  return shown.length > 0 ? shown[0].id : null;
}

export function rosterDetail(count: number): string {
  return count === 1 ? 'single agent' : `${count} agents`;
}
