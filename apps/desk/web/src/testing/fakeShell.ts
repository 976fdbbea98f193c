// A stand-in for the interface the window shell injects: it records what the page sends as
// text, lets a test answer calls (by hand, or through an answering function) and push events
// or channel messages as text.
import type { InjectedShell } from '../shell';

export interface ShellCall {
  cmd: string;
  argsJson: string;
  args: Record<string, unknown>;
  resolve: (answerJson: string) => void;
  reject: (error: unknown) => void;
}

// Answers a call with a value (sent back as JSON text) or throws/rejects to fail it; undefined
// leaves the call pending for the test to settle.
export type Answerer = (cmd: string, args: Record<string, unknown>) => unknown;

export class FakeShell implements InjectedShell {
  calls: ShellCall[] = [];
  listeners = new Map<number, { event: string; callback: (t: string) => void }>();
  channels = new Map<number, (t: string) => void>();
  // Event names whose listen request fails.
  refuseListen = new Set<string>();
  private nextId = 1;

  constructor(private readonly answer?: Answerer) {}

  invoke(cmd: string, argsJson: string): Promise<string> {
    return new Promise((resolve, reject) => {
      const args = JSON.parse(argsJson) as Record<string, unknown>;
      this.calls.push({ cmd, argsJson, args, resolve, reject });
      if (!this.answer) return;
      let answered: unknown;
      try {
        answered = this.answer(cmd, args);
      } catch (error) {
        reject(error);
        return;
      }
      if (answered === undefined) return;
      Promise.resolve(answered).then((value) => resolve(JSON.stringify(value)), reject);
    });
  }
  listen(event: string, callback: (t: string) => void): number {
    if (this.refuseListen.has(event)) throw new Error(`listen refused: ${event}`);
    const id = this.nextId++;
    this.listeners.set(id, { event, callback });
    return id;
  }
  unlisten(id: number): void {
    this.listeners.delete(id);
  }
  channel(callback: (t: string) => void): number {
    const id = this.nextId++;
    this.channels.set(id, callback);
    return id;
  }
  emit(event: string, payloadJson: string): void {
    for (const l of [...this.listeners.values()]) if (l.event === event) l.callback(payloadJson);
  }
}

const globals = globalThis as { __QUARNEL__?: InjectedShell };

export function installShell(shell: InjectedShell): void {
  globals.__QUARNEL__ = shell;
}

export function removeShell(): void {
  delete globals.__QUARNEL__;
}
