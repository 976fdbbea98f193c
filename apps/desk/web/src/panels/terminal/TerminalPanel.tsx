// One interactive shell in the window. The session lives exactly as long as the panel is shown:
// mounting opens a shell, leaving the panel closes it, and coming back starts a new one.
import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import { useEffect, useRef, useState } from 'react';
import { exposeTerminal } from '../../bench/probe';
import { Channel, errorText, invoke } from '../../shell';
import {
  binaryBytes,
  coalescingWriter,
  outputAcknowledger,
  outputBytesOfText,
  rootTokens,
  terminalOptions,
  textBytes,
  unavailableNotice,
} from './terminal';

const ignore = () => {};

export function TerminalPanel() {
  const hostRef = useRef<HTMLDivElement>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const host = hostRef.current;
    if (host === null) return undefined;
    let mounted = true;
    const term = new Terminal(terminalOptions(rootTokens()));
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(host);
    const refit = () => {
      try {
        fit.fit();
      } catch {
        // A host without a size yet (or already gone) keeps the last fit.
      }
    };
    refit();

    const fail = (failure: unknown) => {
      if (!mounted) return;
      const text = errorText(failure);
      setError(text);
      term.write(unavailableNotice(text));
    };
    // Each write is acknowledged once the widget has parsed it: the back end paces the shell's
    // output by what the screen has taken, so a program that floods waits instead of piling its
    // output up in the page.
    const acknowledged = outputAcknowledger(
      (total) => void invoke('pty_write', { data: [], ack: total }).catch(ignore),
    );
    const show = coalescingWriter((data, parsed) =>
      term.write(data, () => {
        if (mounted) acknowledged.wrote(data.length);
        parsed();
      }),
    );
    let channel: Channel<Uint8Array | null> | null = null;
    try {
      channel = new Channel<Uint8Array | null>((bytes) => {
        if (bytes !== null) show(bytes);
      }, outputBytesOfText);
    } catch (failure) {
      fail(failure);
    }
    if (channel !== null) invoke('pty_open', { channel, rows: term.rows, cols: term.cols }).catch(fail);

    // Input typed while no session exists is dropped; the shell's own answer is its echo. The
    // count of output written so far travels with it.
    const send = (data: number[]) => {
      const ack = acknowledged.written();
      acknowledged.told(ack);
      void invoke('pty_write', { data, ack }).catch(ignore);
    };
    const subscriptions = [
      term.onData((text) => send(textBytes(text))),
      term.onBinary((data) => send(binaryBytes(data))),
      term.onResize(({ rows, cols }) => void invoke('pty_resize', { rows, cols }).catch(ignore)),
    ];
    const observer = new ResizeObserver(refit);
    observer.observe(host);
    window.addEventListener('resize', refit);
    const withdraw = __QUARNEL_BENCH__ ? exposeTerminal(term) : ignore;

    return () => {
      mounted = false;
      withdraw();
      window.removeEventListener('resize', refit);
      observer.disconnect();
      for (const subscription of subscriptions) subscription.dispose();
      // The shell keeps the channel; output still on its way must not reach a disposed widget.
      if (channel !== null) channel.onmessage = ignore;
      void invoke('pty_close').catch(ignore);
      term.dispose();
    };
  }, []);

  return (
    <section className="panel terminal-panel" aria-label="Terminal">
      {error !== null && (
        <p className="terminal-error" role="status">
          Terminal backend unavailable: {error}
        </p>
      )}
      <div className="terminal-host">
        {/* The fit reads the size of the widget's parent: this box, the host's content box, whose
            size never follows the widget's. */}
        <div className="terminal-screen" ref={hostRef} />
      </div>
    </section>
  );
}
