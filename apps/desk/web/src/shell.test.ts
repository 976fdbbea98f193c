import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { Channel, invoke, listen, SHELL_UNAVAILABLE } from './shell';
import { FakeShell, installShell, removeShell } from './testing/fakeShell';

let fake: FakeShell;

beforeEach(() => {
  fake = new FakeShell();
  installShell(fake);
});
afterEach(removeShell);

describe('invoke', () => {
  it('sends the arguments as JSON text and answers the parsed result with its key order', async () => {
    const answer = invoke<Record<string, unknown>>('qn_task', { id: 'T-1' });
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0].cmd).toBe('qn_task');
    expect(fake.calls[0].argsJson).toBe('{"id":"T-1"}');
    fake.calls[0].resolve('{"zeta":1,"alpha":[true,null],"mid":{"b":2,"a":1}}');
    const value = await answer;
    expect(Object.keys(value)).toEqual(['zeta', 'alpha', 'mid']);
    expect(value).toEqual({ zeta: 1, alpha: [true, null], mid: { b: 2, a: 1 } });
  });

  it('sends an empty object when the command takes no arguments', async () => {
    const answer = invoke('qn_snapshot');
    expect(fake.calls[0].argsJson).toBe('{}');
    fake.calls[0].resolve('null');
    await expect(answer).resolves.toBeNull();
  });

  it.each([
    ['a plain error text', 'Command qn_nope not found', 'Command qn_nope not found'],
    ['an Error', new Error('invalid args `rows` for command `pty_resize`'), 'invalid args `rows` for command `pty_resize`'],
  ])('rejects with the back end text when the shell rejects with %s', async (_name, rejection, text) => {
    const answer = invoke('qn_nope');
    fake.calls[0].reject(rejection);
    await expect(answer).rejects.toBe(text);
  });

  it('rejects without calling anything when the arguments cannot be serialised', async () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(invoke('qn_task', cyclic)).rejects.toMatch(/circular/i);
    expect(fake.calls).toHaveLength(0);
  });

  it('rejects when the page is not inside the window shell', async () => {
    removeShell();
    await expect(invoke('qn_snapshot')).rejects.toBe(SHELL_UNAVAILABLE);
    await expect(listen('qn://snapshot', () => {})).rejects.toBe(SHELL_UNAVAILABLE);
    expect(() => new Channel()).toThrow(SHELL_UNAVAILABLE);
  });
});

describe('Channel', () => {
  it('travels among the arguments as {"__channel": id}', async () => {
    const channel = new Channel<number[]>();
    void invoke('pty_open', { channel, rows: 24, cols: 80 });
    expect(fake.calls[0].argsJson).toBe(`{"channel":{"__channel":${channel.id}},"rows":24,"cols":80}`);
  });

  it('hands messages over parsed and in the order they arrive, to the current handler', () => {
    const seen: unknown[] = [];
    const channel = new Channel<unknown>((m) => seen.push(['first', m]));
    const deliver = fake.channels.get(channel.id)!;
    deliver('[104,105]');
    channel.onmessage = (m) => seen.push(['second', m]);
    deliver('{"b":1,"a":2}');
    deliver('"x"');
    expect(seen).toEqual([
      ['first', [104, 105]],
      ['second', { b: 1, a: 2 }],
      ['second', 'x'],
    ]);
  });

  it('gives every channel its own id', () => {
    const ids = new Set([new Channel().id, new Channel().id, new Channel().id]);
    expect(ids.size).toBe(3);
  });
});

describe('listen', () => {
  it('delivers only the named event, with its name and parsed payload, until unlistened', async () => {
    const seen: unknown[] = [];
    const unlisten = await listen<unknown>('qn://snapshot', (e) => seen.push(e));
    fake.emit('qn://bus-event', '{"kind":"x"}');
    fake.emit('qn://snapshot', '{"ts":1}');
    unlisten();
    fake.emit('qn://snapshot', '{"ts":2}');
    expect(seen).toEqual([{ event: 'qn://snapshot', payload: { ts: 1 } }]);
    expect(fake.listeners.size).toBe(0);
  });

  it('ends only its own listen, and a second unlisten changes nothing', async () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const stopA = await listen('qn://task-changed', (e) => a.push(e.payload));
    await listen('qn://task-changed', (e) => b.push(e.payload));
    stopA();
    stopA();
    fake.emit('qn://task-changed', '{"id":"T-2"}');
    expect(a).toEqual([]);
    expect(b).toEqual([{ id: 'T-2' }]);
  });
});
