import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, installShell, removeShell } from '../testing/fakeShell';
import { DeskClient } from './client';
import type { LiveEvent } from './events';

let fake: FakeShell;
let client: DeskClient;

beforeEach(() => {
  fake = new FakeShell();
  installShell(fake);
  client = new DeskClient();
});
afterEach(removeShell);

describe('DeskClient commands', () => {
  it.each([
    ['snapshot', () => client.snapshot(), 'qn_snapshot', '{}'],
    ['mainlineTier', () => client.mainlineTier('ML-7'), 'qn_mainline_tier', '{"mainLineId":"ML-7"}'],
    ['task', () => client.task('T-1'), 'qn_task', '{"id":"T-1"}'],
    ['backendHealth', () => client.backendHealth(), 'qn_backend_health', '{}'],
    ['digest', () => client.digest(), 'qn_digest', '{}'],
    ['markSeen', () => client.markSeen(), 'qn_mark_seen', '{}'],
    ['stopRun', () => client.stopRun('quarnel stop'), 'qn_stop_run', '{"confirmation":"quarnel stop"}'],
  ])('%s sends %s with exactly its arguments and answers the result', async (_name, call, cmd, argsJson) => {
    const answer = call();
    expect(fake.calls.map((c) => [c.cmd, c.argsJson])).toEqual([[cmd, argsJson]]);
    fake.calls[0].resolve('{"b":1,"a":2}');
    expect(Object.keys((await answer) as object)).toEqual(['b', 'a']);
  });

  it('is of kind "local"', () => {
    expect(client.kind).toBe('local');
  });
});

describe('DeskClient.subscribe', () => {
  it('asks for the four listens together and delivers each event as a LiveEvent without a sequence', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_700_000_000_123);
    const seen: LiveEvent[] = [];
    const subscribing = client.subscribe((event) => seen.push(event));
    // All four are requested before the first is awaited.
    expect([...fake.listeners.values()].map((l) => l.event)).toEqual([
      'qn://bus-event',
      'qn://task-changed',
      'qn://lifecycle-tick',
      'qn://snapshot',
    ]);
    const stop = await subscribing;
    fake.emit('qn://task-changed', '{"id":"T-1","status":"open"}');
    fake.emit('qn:snapshot-refresh', '{"reason":"startup"}');
    expect(seen).toEqual([
      {
        name: 'qn://task-changed',
        payload: { id: 'T-1', status: 'open' },
        receivedAtMs: 1_700_000_000_123,
        source: 'local',
      },
    ]);

    stop();
    expect(fake.listeners.size).toBe(0);
    vi.useRealTimers();
  });

  it('fails when one listen fails, and the listens that succeeded keep delivering', async () => {
    fake.refuseListen.add('qn://lifecycle-tick');
    const seen: string[] = [];
    await expect(client.subscribe((event) => seen.push(event.name))).rejects.toBe('listen refused: qn://lifecycle-tick');
    fake.emit('qn://snapshot', '{"ts":1}');
    expect(seen).toEqual(['qn://snapshot']);
    expect(fake.listeners.size).toBe(3);
  });
});
