// Asking the back end on behalf of something that may move on before the answer comes: a store
// that was started again or stopped, a view that asks for another id, a read that a newer read
// replaced. Every ask is made under a ticket, and an answer that arrives once its ticket is no
// longer current is dropped, so a slow answer never overwrites what a newer ask showed.
import { useEffect, useState } from 'react';
import { errorText } from '../shell';

// Current until the gate that issued it issues another or drops everything.
export type Ticket = () => boolean;

export interface AskHandlers<T> {
  answered(value: T): void;
  failed(message: string): void;
  // An answer that came too late, for what must still be undone (a listen to end).
  late?(value: T): void;
}

// Starts the request now and hands its outcome on only while the ticket is current. A request
// that throws before it hands back a promise fails like one that rejects.
export function askWhile<T>(current: Ticket, request: () => Promise<T>, handlers: AskHandlers<T>): void {
  let pending: Promise<T>;
  try {
    pending = Promise.resolve(request());
  } catch (error) {
    pending = Promise.reject(error);
  }
  pending.then(
    (value) => {
      if (current()) handlers.answered(value);
      else handlers.late?.(value);
    },
    (failure: unknown) => {
      if (current()) handlers.failed(errorText(failure));
    },
  );
}

// One line of asks where only the newest counts.
export class AskGate {
  private generation = 0;

  // Makes every earlier ticket stale.
  claim(): Ticket {
    const own = ++this.generation;
    return () => this.generation === own;
  }

  drop(): void {
    this.generation += 1;
  }

  ask<T>(request: () => Promise<T>, handlers: AskHandlers<T>): Ticket {
    const current = this.claim();
    askWhile(current, request, handlers);
    return current;
  }
}

export type CommandAnswer =
  | { state: 'idle' }
  | { state: 'pending' }
  | { state: 'answered'; value: unknown }
  | { state: 'failed'; message: string };

const IDLE: CommandAnswer = { state: 'idle' };
const PENDING: CommandAnswer = { state: 'pending' };

// Starts the request and hands its outcome to settle unless the returned cancel ran first.
export function askOnce(request: () => Promise<unknown>, settle: (answer: CommandAnswer) => void): () => void {
  const gate = new AskGate();
  gate.ask(request, {
    answered: (value) => settle({ state: 'answered', value }),
    failed: (message) => settle({ state: 'failed', message }),
  });
  return () => gate.drop();
}

interface Held<C> {
  client: C;
  id: string;
  answer: CommandAnswer;
}

// One command asked on behalf of a view for one id: asked again when the client or the id
// changes, and the answer for the current client and id only: "idle" without an id, "pending"
// until it comes.
export function useCommandAnswer<C>(
  client: C,
  id: string | null,
  request: (client: C, id: string) => Promise<unknown>,
): CommandAnswer {
  const [held, setHeld] = useState<Held<C> | null>(null);
  useEffect(() => {
    setHeld(null);
    if (id === null) return undefined;
    return askOnce(
      () => request(client, id),
      (answer) => setHeld({ client, id, answer }),
    );
    // The request function is how to ask, not what to ask for: only a new client or id asks again.
  }, [client, id]);
  if (id === null) return IDLE;
  return held !== null && held.client === client && held.id === id ? held.answer : PENDING;
}
