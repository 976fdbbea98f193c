import { describe, expect, it } from 'vitest';
import { bridgeSummary } from './bridge';

const values = (snapshot: unknown) => {
  const { stamp, tiles, pills } = bridgeSummary(snapshot);
  return { stamp, tiles: tiles.map((t) => t.value), pills: pills.map((p) => p.value) };
};

const NOTHING = ['-', '-', '-', '-'];
const EMPTY = { stamp: null, tiles: NOTHING, pills: NOTHING };

describe('bridgeSummary', () => {
  it('labels the tiles and pills in their order', () => {
    const { tiles, pills } = bridgeSummary(null);
    expect(tiles.map((t) => t.label)).toEqual(['Done', 'Total', 'Active', 'Progress']);
    expect(pills.map((p) => p.label)).toEqual(['Pending', 'Clarify', 'Blocked', 'Fix']);
  });

  it.each([
    ['no snapshot yet', null, EMPTY],
    ['a status-line failure', { error: 'status line cache unreadable' }, EMPTY],
    [
      'grouped counts and a rounded percentage',
      {
        stale_seconds: 4,
        manager_alive: true,
        header: { done: 12_345, total: 1_000_000, active: 0, pct: 66.5 },
        queue: { qr_pending: 1_234, qr_clarify: 0, blocked_total: 7, fix_active: 2 },
      },
      { stamp: null, tiles: ['12,345', '1,000,000', '0', '67%'], pills: ['1,234', '0', '7', '2'] },
    ],
    [
      'values of the wrong type',
      {
        stale_seconds: '7200',
        manager_alive: 'false',
        header: { done: '12', total: true, active: null, pct: [50] },
        queue: [1, 2, 3, 4],
      },
      EMPTY,
    ],
    ['header and queue that are not objects', { header: 'x', queue: 5 }, EMPTY],
    ['900 s is still fresh', { stale_seconds: 900, manager_alive: true }, EMPTY],
    [
      '901 s is stale',
      { stale_seconds: 901, manager_alive: true },
      { stamp: 'stale · as of 15m ago', tiles: NOTHING, pills: NOTHING },
    ],
    [
      'two hours',
      { stale_seconds: 7_200, manager_alive: true },
      { stamp: 'stale · as of 2h ago', tiles: NOTHING, pills: NOTHING },
    ],
    [
      'a dead manager, however fresh',
      { stale_seconds: 3, manager_alive: false },
      { stamp: 'stale · kernel dead', tiles: NOTHING, pills: NOTHING },
    ],
    ['a negative age', { stale_seconds: -5, manager_alive: true }, EMPTY],
  ])('%s', (_what, snapshot, expected) => {
    expect(values(snapshot)).toEqual(expected);
  });
});
