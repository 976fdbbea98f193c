import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { CommandAnswer } from '../../lib/answer';
import type { LiveEvent } from '../../lib/events';
import type { StoreStatus } from '../../lib/freshness';
import { leafText, stateNodes, taskIdToOpen, taskViewOf } from './inspect';
import { StateNodeView, ValueTree } from './StateTree';
import { TaskDrawerView } from './TaskDrawer';
import { markupText as text } from '../../testing/markup';

const bus = (payload: unknown): LiveEvent => ({ name: 'qn://bus-event', payload, receivedAtMs: 0, source: 'local' });
const passing = [bus({ kind: 'task_finalized_review', verdict: 'pass', by: 'C2' })];

describe('stateNodes', () => {
  const statuses = (snapshot: unknown, status: StoreStatus = 'live') =>
    stateNodes(snapshot, status).map((node) => [node.key, node.status, node.reason ?? null]);

  it.each([
    ['before the first snapshot', null, 'loading', [['status', 'loading', null], ['routing', 'loading', null], ['sprint', 'loading', null], ['quota', 'loading', null]]],
    ['after a failed start', null, 'error', [['status', 'empty', null], ['routing', 'empty', null], ['sprint', 'empty', null], ['quota', 'empty', null]]],
    ['an error-only snapshot', { error: 'no status line' }, 'live', [['status', 'empty', null], ['routing', 'empty', null], ['sprint', 'empty', null], ['quota', 'empty', null]]],
    [
      'a snapshot while a refresh is loading',
      { ts: 5, extended: { routing: { C1: 'codex' }, sprint: { phase: 'build', summary: null }, providers: [{ id: 'claude' }] } },
      'loading',
      [['status', 'ok', null], ['routing', 'ok', null], ['sprint', 'ok', null], ['quota', 'ok', null]],
    ],
    [
      'empty collections and an empty sprint',
      { header: null, extended: { routing: {}, sprint: { phase: null, summary: null }, providers: [] } },
      'live',
      [['status', 'empty', null], ['routing', 'empty', null], ['sprint', 'empty', null], ['quota', 'empty', null]],
    ],
    [
      'plain values where objects belong',
      { manager_alive: false, extended: { routing: 'policy', sprint: 3, providers: true } },
      'live',
      [['status', 'ok', null], ['routing', 'error', 'expected an object, got string'], ['sprint', 'error', 'expected an object'], ['quota', 'error', 'expected an object, got boolean']],
    ],
    ['a sprint that is a list', { extended: { sprint: [null, 'phase'], routing: 7 } }, 'live', [['status', 'empty', null], ['routing', 'error', 'expected an object, got number'], ['sprint', 'ok', null], ['quota', 'empty', null]]],
    ['a snapshot that is a text', 'nonsense', 'live', [['status', 'empty', null], ['routing', 'empty', null], ['sprint', 'empty', null], ['quota', 'empty', null]]],
  ] as const)('%s', (_name, snapshot, status, expected) => {
    expect(statuses(snapshot, status)).toEqual(expected);
  });

  it('gives the status record its seven keys in order, missing ones as null, and fixed path labels', () => {
    const nodes = stateNodes({ queue: { n: 1 }, ts: 9, extra: 1, header: 'h' }, 'live');
    expect(nodes[0].value).toEqual({ manager_alive: null, uptime_sec: null, uptime_fmt: null, ts: 9, stale_seconds: null, header: 'h', queue: { n: 1 } });
    expect(Object.keys(nodes[0].value as object)).toEqual(['manager_alive', 'uptime_sec', 'uptime_fmt', 'ts', 'stale_seconds', 'header', 'queue']);
    expect(nodes.map((node) => [node.path, node.readOnly])).toEqual([
      ['lifecycle/status.json', false],
      ['backend-policy', true],
      ['sprint', false],
      ['quota', false],
    ]);
  });
});

describe('leafText', () => {
  it.each([
    [null, 'null'],
    [undefined, '—'],
    ['', '""'],
    ['  ', '  '],
    ['text', 'text'],
    [0, '0'],
    [false, 'false'],
    [{ a: [1] }, '{\n  "a": [\n    1\n  ]\n}'],
  ])('%j reads %j', (value, expected) => {
    expect(leafText(value)).toBe(expected);
  });

  it('falls back to the plain text of a value without a JSON form', () => {
    expect(leafText({ n: BigInt(7) })).toBe('[object Object]');
  });
});

describe('the value tree', () => {
  const tree = (value: unknown) => renderToStaticMarkup(createElement(ValueTree, { value, depth: 0, parentPath: 'status' }));

  it('opens the top level branches and closes deeper ones', () => {
    const html = tree({ header: { done: 3, detail: { deep: 1 } }, queue: [{ id: 'q' }], ts: 5 });
    expect(html.match(/aria-expanded="true"/g)).toHaveLength(2);
    expect(html.match(/aria-expanded="false"/g)).toHaveLength(2);
    expect(text(html)).toBe('▾ header {2} done 3 ▸ detail {1} ▾ queue [1] ▸ 0 {1} ts 5');
    expect(html).toContain('<ul class="kv-tree" data-depth="1">');
    expect(html).not.toContain('data-depth="2"');
  });

  it.each([
    ['an empty object', {}, '<span class="kv-leaf kv-empty">{ }</span>'],
    ['an empty list', [], '<span class="kv-leaf kv-empty">[ ]</span>'],
    ['a plain value', 'x', '<span class="kv-leaf">x</span>'],
    ['an empty text entry', { fmt: '' }, '<span class="kv-key">fmt</span><span class="kv-leaf">&quot;&quot;</span>'],
    ['a null entry', { alive: null }, '<span class="kv-key">alive</span><span class="kv-leaf">null</span>'],
    ['an empty branch entry', { routing: {} }, '<span class="kv-key">routing</span><span class="kv-count">{0}</span></button><span class="kv-leaf kv-empty">{ }</span>'],
  ])('shows %s', (_name, value, fragment) => {
    expect(tree(value)).toContain(fragment);
  });

  it('shows an error node with its reason and a copy button, and marks the read-only node', () => {
    const [, routing] = stateNodes({ extended: { routing: 'policy' } }, 'live');
    const html = renderToStaticMarkup(createElement(StateNodeView, { node: routing }));
    expect(text(html)).toBe('▾ backend-policy 🔒 read-only (No-Touch) backend-policy exists but failed to parse: expected an object, got string. copy raw');
    expect(html).toContain('aria-controls="state-node-routing-body"');
    expect(html).toContain('id="state-node-routing-body"');
  });
});

describe('opening a task by id', () => {
  it.each([
    ['  T-7  ', 'T-7'],
    ['desk-0a1b2c3d-101112', 'desk-0a1b2c3d-101112'],
    ['T 7', 'T7'],
    ['../etc/passwd', 'etcpasswd'],
    ['tâche_1', 'tche_1'],
    ['...', '...'],
    ['   ', null],
    ['', null],
  ])('%j opens %j', (typed, expected) => {
    expect(taskIdToOpen(typed)).toBe(expected);
  });
});

describe('the task drawer', () => {
  const drawer = (answer: CommandAnswer, events: readonly LiveEvent[] = [], taskId = 'T-7') =>
    renderToStaticMarkup(createElement(TaskDrawerView, { answer, events, onClose: () => {}, taskId }));

  it.each([
    ['while loading', { state: 'pending' }, 'T-7 ✕'],
    ['a missing task', { state: 'failed', message: 'task not found: T-7' }, 'T-7 ✕ No task file for T-7.'],
    ['a missing task in other words', { state: 'failed', message: 'Task Not Found' }, 'T-7 ✕ No task file for T-7.'],
    ['a refused id', { state: 'failed', message: 'task id required' }, "T-7 ✕ Couldn't read task T-7: task id required"],
    ['a command the back end lacks', { state: 'failed', message: 'Command qn_task not found' }, "T-7 ✕ Couldn't read task T-7: Command qn_task not found"],
    ['a list', { state: 'answered', value: [1, 2] }, 'T-7 ✕ Task T-7 returned a non-object payload. [ 1, 2 ] copy raw'],
    ['a null', { state: 'answered', value: null }, 'T-7 ✕ Task T-7 returned a non-object payload. null copy raw'],
  ] as const)('shows %s', (_name, answer, expected) => {
    expect(text(drawer(answer))).toBe(expected);
  });

  it('labels itself with the id it asked for, and loads behind placeholder bars', () => {
    const html = drawer({ state: 'pending' }, [], 'desk-1');
    expect(html).toContain('<aside class="task-drawer" aria-label="Task desk-1">');
    expect(html).toContain('aria-label="Loading task"');
    expect(html.match(/class="state-skeleton"/g)).toHaveLength(3);
  });

  it('shows a loaded task with its fields, body and raw record', () => {
    const record = { id: 'T-7', status: 'in_progress', title: 'Fix it', assignee: 'C1', from: 'A1', prompt: '  do <this>  ', extra: 1 };
    const html = drawer({ state: 'answered', value: record });
    expect(text(html.slice(0, html.indexOf('<details')))).toBe('T-7 ✕ ◐ claimed Fix it assignee C1 from A1 id T-7 body do <this>');
    expect(html).toContain('<pre>do &lt;this&gt;</pre>');
    expect(html).toContain('<details class="task-drawer-raw"><summary>raw task JSON</summary><pre>{\n  &quot;id&quot;: &quot;T-7&quot;');
  });

  it.each([
    ['done with a clean exit and a passing verdict', { status: 'done', exit_code: 0 }, passing, ['verified', '✓ done', undefined]],
    ['done without the verdict', { status: 'done', exit_code: 0 }, [], ['question', '? done?', undefined]],
    ['done with exitCode only', { state: 'closed', exitCode: 0 }, passing, ['verified', '✓ done', undefined]],
    ['done with a failed exit', { status: 'done', exit_code: 2 }, passing, ['question', '? done?', undefined]],
    ['without a status', { status: '  ' }, passing, ['open', '○ no status', 'no status field on task']],
    ['in review', { status: 'waiting_for_review' }, [], ['in_review', '◉ in_review', undefined]],
  ])('judges a task %s', (_name, record, events, expected) => {
    const { chip } = taskViewOf(record, 'T-7', events);
    expect([chip.status, chip.text, chip.title]).toEqual(expected);
  });

  it('falls back for the fields a record lacks', () => {
    const view = taskViewOf({ to: 7, body: '' }, 'T-9', undefined);
    expect([view.title, view.assignee, view.from, view.id, view.body]).toEqual([null, '—', '—', 'T-9', null]);
    expect(text(drawer({ state: 'answered', value: {} }))).toContain('○ no status untitled assignee — from — id T-7 body No body field on this task.');
  });
});
