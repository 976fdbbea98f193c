// The page's only road to the window shell. The shell injects a small interface that speaks
// JSON text both ways (engine objects would lose their key order on the way); this module
// turns it into promises, listeners and output channels.

export interface InjectedShell {
  // Resolves with the answer's JSON text; rejects with the back end's error text.
  invoke(cmd: string, argsJson: string): Promise<string>;
  listen(event: string, callback: (payloadJson: string) => void): number;
  unlisten(id: number): void;
  channel(callback: (messageJson: string) => void): number;
}

declare global {
  interface Window {
    __QUARNEL__?: InjectedShell;
  }
}

export const SHELL_UNAVAILABLE = 'window shell not available';

function injected(): InjectedShell | undefined {
  return (globalThis as { __QUARNEL__?: InjectedShell }).__QUARNEL__;
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export type UnlistenFn = () => void;

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

// An output channel for one command: passed among the arguments, it travels as
// {"__channel": id} and receives the back end's messages in the order they were sent.
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    const shell = injected();
    if (!shell) throw new Error(SHELL_UNAVAILABLE);
    this.onmessage = onmessage;
    this.id = shell.channel((text) => this.onmessage(JSON.parse(text) as T));
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

// Rejects with the back end's error text as a plain string.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = injected();
  if (!shell) throw SHELL_UNAVAILABLE;
  let argsJson: string;
  let answer: string;
  try {
    argsJson = JSON.stringify(args);
  } catch (error) {
    throw errorText(error);
  }
  try {
    answer = await shell.invoke(cmd, argsJson);
  } catch (error) {
    throw errorText(error);
  }
  return JSON.parse(answer) as T;
}

export async function listen<T = unknown>(
  event: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<UnlistenFn> {
  const shell = injected();
  if (!shell) throw SHELL_UNAVAILABLE;
  const id = shell.listen(event, (text) => handler({ event, payload: JSON.parse(text) as T }));
  let listening = true;
  return () => {
    if (!listening) return;
    listening = false;
    shell.unlisten(id);
  };
}
