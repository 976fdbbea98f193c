import { describe, expect, it } from 'vitest';
import { snapshotDoc, taskRecordOf } from './snapshot';

const COST = {
  cost_30m_usd: 0.5,
  cost_8h_usd: 4,
  by_provider_30m: {},
  by_provider_8h: { claude: { cost_usd: 4 } },
  aggregate_health: 'ok',
  suspect_tasks: [],
};

describe('snapshotDoc', () => {
  it('reads each field only when it has its type', () => {
    expect(snapshotDoc({ stale_seconds: 12 }).staleSeconds).toBe(12);
    expect(snapshotDoc({ stale_seconds: '12' }).staleSeconds).toBeNull();
    expect(snapshotDoc({ manager_alive: false }).managerAlive).toBe(false);
    expect(snapshotDoc({ manager_alive: 'false' }).managerAlive).toBeNull();
    expect(snapshotDoc(null).managerAlive).toBeNull();
  });

  it.each([
    ['a whole document', { error: ' kernel gone ', extended: { git: { branch: 'main' } }, header: { done: 3, pct: 50, bto: 25 }, queue: { blocked_total: 2 } }, { error: 'kernel gone', branch: 'main', done: 3, pct: 50, bto: 25, blocked: 2 }],
    ['texts where numbers belong', { header: { done: '3', bto: '25' }, queue: { blocked_total: '2' } }, { error: null, branch: null, done: null, pct: null, bto: null, blocked: null }],
    ['blocks that are not objects', { error: 7, extended: 'x', header: [1, 2], queue: null }, { error: null, branch: null, done: null, pct: null, bto: null, blocked: null }],
    ['a status-line failure text', 'status line unreadable', { error: null, branch: null, done: null, pct: null, bto: null, blocked: null }],
  ])('%s', (_name, document, expected) => {
    const doc = snapshotDoc(document);
    expect({
      error: doc.error,
      branch: doc.branch,
      done: doc.header.done,
      pct: doc.header.pct,
      bto: doc.header.bto,
      blocked: doc.queue.blocked_total,
    }).toEqual(expected);
  });

  it('hands on the agents list and cost block themselves, and nothing of a wrong shape', () => {
    const agents = [{ short: 'A1' }];
    const doc = snapshotDoc({ agents, cost: COST });
    expect(doc.agents).toBe(agents);
    expect(doc.cost).toBe(COST);
    expect(snapshotDoc({ agents: { short: 'A1' } }).agents).toEqual([]);
    expect(snapshotDoc({ agents: 'none' }).agents).toBe(snapshotDoc(null).agents);
    expect(snapshotDoc({ cost: { ...COST, cost_8h_usd: '4' } }).cost).toBeNull();
  });

  it('decodes a document once, however often it is asked', () => {
    const document = { stale_seconds: 3 };
    expect(snapshotDoc(document)).toBe(snapshotDoc(document));
    expect(snapshotDoc({ stale_seconds: 3 })).not.toBe(snapshotDoc(document));
  });
});

describe('taskRecordOf', () => {
  it.each([
    ['qn://task-changed', { id: 'T-1' }, true],
    ['qn://task-changed', ['T-1'], true],
    ['qn://task-changed', 'T-1', false],
    ['qn://task-changed', null, false],
    ['qn://bus-event', { id: 'T-1' }, false],
  ] as const)('%s with %j is a record: %s', (name, payload, expected) => {
    expect(taskRecordOf(name, payload)).toBe(expected ? payload : null);
  });
});
