// What the State panel reads off the snapshot and off a task record: the four inspector nodes,
// the texts of tree leaves, and the task drawer's view of one record. Pure, for any JSON.
import type { LiveEvent } from '../../lib/events';
import type { StoreStatus } from '../../lib/freshness';
import { firstNumber, firstText, isObject, textAt, valueAt } from '../../lib/json';
import {
  chipStatusOf,
  hasPassingVerdictIn,
  isVerified,
  normalizeTaskStatus,
  statusGlyph,
  type ChipStatus,
  type TaskStatus,
} from '../../lib/tasks';

export type NodeStatus = 'loading' | 'empty' | 'error' | 'ok';

export interface StateNode {
  key: string;
  path: string;
  readOnly: boolean;
  status: NodeStatus;
  value?: unknown;
  reason?: string;
}

const STATUS_KEYS = ['manager_alive', 'uptime_sec', 'uptime_fmt', 'ts', 'stale_seconds', 'header', 'queue'] as const;

const present = (value: unknown): boolean => value !== null && value !== undefined;

function statusNode(snapshot: unknown): Omit<StateNode, 'key' | 'path' | 'readOnly'> {
  if (!present(snapshot)) return { status: 'empty' };
  const value: Record<string, unknown> = {};
  for (const key of STATUS_KEYS) {
    const found = valueAt(snapshot, [key]);
    value[key] = found === undefined ? null : found;
  }
  return Object.values(value).some(present) ? { status: 'ok', value } : { status: 'empty' };
}

// Maps and lists: empty without entries; a plain value is a fault of the writer.
function collectionNode(value: unknown): Omit<StateNode, 'key' | 'path' | 'readOnly'> {
  if (!present(value)) return { status: 'empty' };
  if (isObject(value)) return Object.keys(value).length > 0 ? { status: 'ok', value } : { status: 'empty' };
  return { status: 'error', value, reason: `expected an object, got ${typeof value}` };
}

function sprintNode(value: unknown): Omit<StateNode, 'key' | 'path' | 'readOnly'> {
  if (!present(value)) return { status: 'empty' };
  if (!isObject(value)) return { status: 'error', value, reason: 'expected an object' };
  return Object.values(value).some(present) ? { status: 'ok', value } : { status: 'empty' };
}

export function stateNodes(snapshot: unknown, status: StoreStatus): StateNode[] {
  const loading = status === 'loading' && !present(snapshot);
  const node = (key: string, path: string, readOnly: boolean, read: () => Omit<StateNode, 'key' | 'path' | 'readOnly'>): StateNode => ({
    key,
    path,
    readOnly,
    ...(loading ? { status: 'loading' } : read()),
  });
  return [
    node('status', 'lifecycle/status.json', false, () => statusNode(snapshot)),
    node('routing', 'backend-policy', true, () => collectionNode(valueAt(snapshot, ['extended', 'routing']))),
    node('sprint', 'sprint', false, () => sprintNode(valueAt(snapshot, ['extended', 'sprint']))),
    node('quota', 'quota', false, () => collectionNode(valueAt(snapshot, ['extended', 'providers']))),
  ];
}

// JSON indented by two spaces, or the value's plain text when it has no JSON form.
export function prettyJson(value: unknown): string {
  try {
    const text = JSON.stringify(value, null, 2);
    if (typeof text === 'string') return text;
  } catch {
    // falls through to the plain form
  }
  return String(value);
}

export function leafText(value: unknown): string {
  if (value === null) return 'null';
  if (value === undefined) return '—';
  if (typeof value === 'string') return value === '' ? '""' : value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return prettyJson(value);
}

export function copyTextOf(value: unknown): string {
  return typeof value === 'string' ? value : prettyJson(value);
}

// An object's entries in their order, an array's under "0", "1", ...; none for other values.
export function entriesOf(value: unknown): [string, unknown][] {
  if (Array.isArray(value)) return value.map((item, i) => [String(i), item]);
  return isObject(value) ? Object.entries(value) : [];
}

export function countText(value: unknown): string {
  const n = entriesOf(value).length;
  return Array.isArray(value) ? `[${n}]` : `{${n}}`;
}

// Branches of the top level start open, deeper ones closed.
export const startsOpen = (depth: number): boolean => depth === 0;

// The back end reads a task file by the id's ASCII letters, digits, "-" and "_" alone, so the
// drawer asks for, and names, exactly that id. Text with none of them goes as typed, for the
// back end to refuse in its own words.
export function taskIdToOpen(typed: string): string | null {
  const trimmed = typed.trim();
  if (trimmed === '') return null;
  const cleaned = trimmed.replace(/[^A-Za-z0-9_-]/g, '');
  return cleaned === '' ? trimmed : cleaned;
}

export interface TaskChip {
  status: ChipStatus;
  text: string;
  title?: string;
}

export interface TaskView {
  chip: TaskChip;
  title: string | null;
  assignee: string;
  from: string;
  id: string;
  body: string | null;
  raw: string;
}

function chipOf(status: TaskStatus | null, verified: boolean): TaskChip {
  if (status === null) return { status: 'open', text: '○ no status', title: 'no status field on task' };
  const shown = status === 'done' && !verified ? 'done?' : status;
  return { status: chipStatusOf(status, verified), text: `${statusGlyph(status, verified)} ${shown}` };
}

// The drawer's view of one task record; the verdict follows the task's live events.
export function taskViewOf(record: Record<string, unknown>, openId: string, events: readonly LiveEvent[] | undefined): TaskView {
  const statusText = firstText(record, [['status'], ['state']]);
  const status = statusText === null ? null : normalizeTaskStatus(statusText);
  const exitCode = firstNumber(record, [['exit_code'], ['exitCode']]);
  const verified = status !== null && isVerified(status, exitCode, hasPassingVerdictIn(events));
  return {
    chip: chipOf(status, verified),
    title: textAt(record, ['title']),
    assignee: firstText(record, [['to'], ['assignee']]) ?? '—',
    from: textAt(record, ['from']) ?? '—',
    id: textAt(record, ['id']) ?? openId,
    body: firstText(record, [['body'], ['prompt'], ['spec']]),
    raw: prettyJson(record),
  };
}

export const isRecord = (value: unknown): value is Record<string, unknown> => isObject(value) && !Array.isArray(value);
