import { describe, expect, it } from 'vitest';
import { deferred, type Deferred } from '../testing/deferred';
import { AskGate, askOnce, type CommandAnswer } from './answer';

// Lets every queued promise step run.
const settled = () => new Promise((done) => setTimeout(done, 0));

describe('askOnce', () => {
  it.each([
    ['an answer', () => Promise.resolve({ tier: 'L1_PASS' }), { state: 'answered', value: { tier: 'L1_PASS' } }],
    ['a null answer', () => Promise.resolve(null), { state: 'answered', value: null }],
    ['a rejection with the back end text', () => Promise.reject('Command qn_task not found'), { state: 'failed', message: 'Command qn_task not found' }],
    ['a rejection with an error', () => Promise.reject(new Error('boom')), { state: 'failed', message: 'boom' }],
    [
      'a request that throws before it hands back a promise',
      () => {
        throw new Error('no shell');
      },
      { state: 'failed', message: 'no shell' },
    ],
  ])('hands over %s', async (_name, request, expected) => {
    const seen: CommandAnswer[] = [];
    askOnce(request as () => Promise<unknown>, (answer) => seen.push(answer));
    await settled();
    expect(seen).toEqual([expected]);
  });

  it.each([
    ['an answer', (d: Deferred<unknown>) => d.resolve({ max_allowed_tier: 'L2_PASS' })],
    ['a failure', (d: Deferred<unknown>) => d.reject('late failure')],
  ])('drops %s that arrives after the cancel', async (_name, settle) => {
    const pending = deferred<unknown>();
    const seen: CommandAnswer[] = [];
    const cancel = askOnce(() => pending.promise, (answer) => seen.push(answer));
    await settled();
    cancel();
    settle(pending);
    await settled();
    expect(seen).toEqual([]);
  });
});

describe('AskGate', () => {
  // Two overlapping asks through one gate, answered in either order.
  it.each([
    ['the newer answers first', [1, 0]],
    ['the older answers first', [0, 1]],
  ])('hands over only the newest ask when %s', async (_name, order) => {
    const gate = new AskGate();
    const answers = [deferred<string>(), deferred<string>()];
    const seen: string[] = [];
    const late: string[] = [];
    const handlers = { answered: (v: string) => seen.push(v), failed: (m: string) => seen.push(m), late: (v: string) => late.push(v) };
    for (const answer of answers) gate.ask(() => answer.promise, handlers);
    for (const i of order) answers[i].resolve(`answer ${i}`);
    await settled();
    expect(seen).toEqual(['answer 1']);
    expect(late).toEqual(['answer 0']);
  });

  it('drops every answer on its way once dropped, a failure too, and a ticket stays stale', async () => {
    const gate = new AskGate();
    const answer = deferred<string>();
    const failure = deferred<string>();
    const seen: string[] = [];
    const handlers = { answered: (v: string) => seen.push(v), failed: (m: string) => seen.push(m) };
    const first = gate.ask(() => answer.promise, handlers);
    gate.ask(() => failure.promise, handlers);
    gate.drop();
    answer.resolve('late answer');
    failure.reject('late failure');
    await settled();
    expect(seen).toEqual([]);
    expect(first()).toBe(false);
    gate.claim();
    expect(first()).toBe(false);
  });
});
