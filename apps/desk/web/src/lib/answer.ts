// One command asked on behalf of a view for one id: asked again when the client or the id
// changes, and an answer that arrives after that (or after the view went away) is dropped, so a
// slow answer for an earlier id never shows under a later one.
import { useEffect, useState } from 'react';
import { errorText } from '../shell';

export type CommandAnswer =
  | { state: 'idle' }
  | { state: 'pending' }
  | { state: 'answered'; value: unknown }
  | { state: 'failed'; message: string };

const IDLE: CommandAnswer = { state: 'idle' };
const PENDING: CommandAnswer = { state: 'pending' };

// Starts the request and hands its outcome to settle unless the returned cancel ran first. A
// request that throws before it hands back a promise fails like one that rejects.
export function askOnce(request: () => Promise<unknown>, settle: (answer: CommandAnswer) => void): () => void {
  let live = true;
  Promise.resolve()
    .then(request)
    .then(
      (value: unknown) => live && settle({ state: 'answered', value }),
      (failure: unknown) => live && settle({ state: 'failed', message: errorText(failure) }),
    );
  return () => {
    live = false;
  };
}

interface Held<C> {
  client: C;
  id: string;
  answer: CommandAnswer;
}

// The answer for the current client and id: "idle" without an id, "pending" until it comes.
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
