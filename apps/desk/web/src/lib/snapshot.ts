// The snapshot document and the pushed payloads as the page reads them, decoded in one place.
// The rules are the JSON getters' rules: a missing value, or one of another type, counts as
// absent, so no view ever meets a value it did not expect. The document itself stays as the back
// end sent it (its key order is what the State inspector shows, and its unchanged parts keep
// their identity from one snapshot to the next); the decoded form is made once per document and
// kept beside it.
import { isObject, numberAt, textAt, valueAt } from './json';
import type { LiveEventName } from './events';

// The cost block the footer and the Digest show: read only when every field has its type, so no
// figure is built from half a block.
export interface CostSurface {
  cost_30m_usd: number;
  cost_8h_usd: number;
  by_provider_30m: Record<string, unknown>;
  by_provider_8h: Record<string, unknown>;
  aggregate_health: string;
  suspect_tasks: unknown[];
}

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const plainObject = (value: unknown): value is Record<string, unknown> => isObject(value) && !Array.isArray(value);

export function isCostSurface(cost: unknown): cost is CostSurface {
  return (
    plainObject(cost) &&
    finite(cost.cost_30m_usd) &&
    finite(cost.cost_8h_usd) &&
    plainObject(cost.by_provider_30m) &&
    plainObject(cost.by_provider_8h) &&
    typeof cost.aggregate_health === 'string' &&
    Array.isArray(cost.suspect_tasks)
  );
}

export const HEADER_FIELDS = ['done', 'total', 'active', 'pct', 'bto'] as const;
export const QUEUE_FIELDS = ['qr_pending', 'qr_clarify', 'blocked_total', 'fix_active'] as const;

// Finite numbers, or null.
export type SnapshotHeader = Readonly<Record<(typeof HEADER_FIELDS)[number], number | null>>;
export type SnapshotQueue = Readonly<Record<(typeof QUEUE_FIELDS)[number], number | null>>;

// One agent as the merge wrote it. Texts are trimmed and never empty; `model`, `currentTask`,
// `fallbacks` and `conflictDetail` are handed on as written, since their views show them whole.
export interface AgentRecord {
  short: string | null;
  full: string | null;
  state: string | null;
  stateDetail: string | null;
  backend: string | null;
  model: unknown;
  route: {
    provider: string | null;
    backend: string | null;
    backendSource: string | null;
    model: unknown;
    conflict: boolean;
    conflictDetail: unknown;
  };
  currentTask: unknown;
  outputTokens30m: number | null;
  logActivitySec: number | null;
  liveness: string | null;
  pending: number | null;
  hasBlockedQueue: boolean;
  fallbacks: unknown;
  alive: boolean;
}

function decodeAgent(agent: unknown): AgentRecord {
  return {
    short: textAt(agent, ['short']),
    full: textAt(agent, ['full']),
    state: textAt(agent, ['state']),
    stateDetail: textAt(agent, ['state_detail']),
    backend: textAt(agent, ['backend']),
    model: valueAt(agent, ['model']),
    route: {
      provider: textAt(agent, ['route', 'provider']),
      backend: textAt(agent, ['route', 'backend']),
      backendSource: textAt(agent, ['route', 'backend_source']),
      model: valueAt(agent, ['route', 'model']),
      conflict: valueAt(agent, ['route', 'conflict']) === true,
      conflictDetail: valueAt(agent, ['route', 'conflict_detail']),
    },
    currentTask: valueAt(agent, ['current_task']),
    outputTokens30m: numberAt(agent, ['output_tokens_30m']),
    logActivitySec: numberAt(agent, ['log_activity_sec']),
    liveness: textAt(agent, ['liveness']),
    pending: numberAt(agent, ['pending']),
    hasBlockedQueue: valueAt(agent, ['has_blocked_queue']) === true,
    fallbacks: valueAt(agent, ['fallbacks']),
    // Truthy, as the drawer has always read it.
    alive: Boolean(valueAt(agent, ['alive'])),
  };
}

export interface SnapshotDoc {
  // What a status-line failure carries instead of the run's state.
  error: string | null;
  staleSeconds: number | null;
  managerAlive: boolean | null;
  branch: string | null;
  header: SnapshotHeader;
  queue: SnapshotQueue;
  // The document's own list when it is one, so an unchanged list keeps its identity; each agent
  // is what the merge wrote for it, read through the JSON getters.
  agents: readonly unknown[];
  cost: CostSurface | null;
}

const NO_AGENTS: readonly unknown[] = [];

function fieldsOf<K extends string>(document: unknown, block: string, keys: readonly K[]): Readonly<Record<K, number | null>> {
  return Object.fromEntries(keys.map((key) => [key, numberAt(document, [block, key])])) as Record<K, number | null>;
}

function decode(document: unknown): SnapshotDoc {
  const staleSeconds = valueAt(document, ['stale_seconds']);
  const managerAlive = valueAt(document, ['manager_alive']);
  const agents = valueAt(document, ['agents']);
  const cost = valueAt(document, ['cost']);
  return {
    error: textAt(document, ['error']),
    staleSeconds: typeof staleSeconds === 'number' ? staleSeconds : null,
    managerAlive: typeof managerAlive === 'boolean' ? managerAlive : null,
    branch: textAt(document, ['extended', 'git', 'branch']),
    header: fieldsOf(document, 'header', HEADER_FIELDS),
    queue: fieldsOf(document, 'queue', QUEUE_FIELDS),
    agents: Array.isArray(agents) ? agents : NO_AGENTS,
    cost: isCostSurface(cost) ? cost : null,
  };
}

// Decodes each object once: documents and agents keep their identity while unchanged, so the
// same object gets the same decoded form however many views ask, and a batch that did not change
// an agent does not read it again.
function onceEach<T>(read: (value: unknown) => T): (value: unknown) => T {
  const none = read(null);
  const kept = new WeakMap<object, T>();
  return (value) => {
    if (!isObject(value)) return none;
    let found = kept.get(value);
    if (found === undefined) {
      found = read(value);
      kept.set(value, found);
    }
    return found;
  };
}

// The decoded form of any value, a status-line failure or null included.
export const snapshotDoc: (document: unknown) => SnapshotDoc = onceEach(decode);

// The decoded form of one of the document's agents, or of anything else standing in its place.
export const agentRecord: (agent: unknown) => AgentRecord = onceEach(decodeAgent);

// ---- pushed payloads ----------------------------------------------------------------------------

// A pushed task change: the record as its agent wrote it, with the back end's `id` (and `missing`
// when the file went away). Agents spell some fields several ways, so its fields are read through
// the JSON getters.
export type TaskRecord = Readonly<Record<string, unknown>>;

// The record a push carries, when it is a task change whose payload is an object at all.
export function taskRecordOf(name: LiveEventName, payload: unknown): TaskRecord | null {
  return name === 'qn://task-changed' && isObject(payload) ? payload : null;
}
