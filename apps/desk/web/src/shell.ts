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

// The text of a failure: a rejection text as it stands, an Error by its message.
export function errorText(error: unknown): string {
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
// {"__channel": id} and receives the back end's messages in the order they were sent. Each
// message arrives as JSON text; `decode` turns it into the message (JSON.parse unless a
// channel with a known message shape reads it faster itself).
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}, decode: (text: string) => T = JSON.parse) {
    const shell = injected();
    if (!shell) throw new Error(SHELL_UNAVAILABLE);
    this.onmessage = onmessage;
    this.id = shell.channel((text) => this.onmessage(decode(text)));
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
  let id: number;
  try {
    id = shell.listen(event, (text) => handler({ event, payload: JSON.parse(text) as T }));
  } catch (error) {
    throw errorText(error);
  }
  let listening = true;
  return () => {
    if (!listening) return;
    listening = false;
    shell.unlisten(id);
  };
}

// The shell's own services, answered by the shell itself under reserved names.

export interface UpdateOffer {
  version: string;
  currentVersion: string;
  body: string | null;
  date: string | null;
}

// Resolves with null when no update is offered; rejects with the updater's error text.
export function checkUpdate(): Promise<UpdateOffer | null> {
  return invoke<UpdateOffer | null>('plugin:updater|check');
}

// Installs the update found by the last check; rejects with the updater's error text.
export async function downloadAndInstall(): Promise<void> {
  await invoke('plugin:updater|download_and_install');
}

export type DialogKind = 'info' | 'warning' | 'error';

export interface MessageOptions {
  title: string;
  kind: DialogKind;
  // Absent or empty: a single "OK" button.
  buttons?: string[];
}

// Resolves with the label of the button clicked, or null when the dialog was closed otherwise.
export function message(text: string, options: MessageOptions): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|message', {
    title: options.title,
    message: text,
    kind: options.kind,
    ...(options.buttons && options.buttons.length > 0 ? { buttons: options.buttons } : {}),
  });
}

// Never resolves on success: the running program is replaced.
export async function relaunch(): Promise<void> {
  await invoke('plugin:process|relaunch');
}
