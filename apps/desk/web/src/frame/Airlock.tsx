// The one write action of the window: stop the agents' run, after the exact phrase is typed.
import { useEffect, useId, useRef, useState } from 'react';
import type { DeskClient } from '../lib/client';
import { errorText } from '../shell';
import { STOP_COMMAND, STOP_PHRASE_REQUIRED, stopOutcome, type StopPhase } from './texts';

interface Outcome {
  phase: StopPhase;
  message: string | null;
  detail: string | null;
}

const IDLE: Outcome = { phase: 'idle', message: null, detail: null };

export function Airlock({ client }: { client: Pick<DeskClient, 'stopRun'> }) {
  const [open, setOpen] = useState(false);
  const [typed, setTyped] = useState('');
  // Kept for the life of the window, shown again when the dialog reopens.
  const [outcome, setOutcome] = useState<Outcome>(IDLE);
  const input = useRef<HTMLInputElement>(null);
  const headingId = useId();
  const running = outcome.phase === 'running';

  useEffect(() => {
    if (open) input.current?.focus();
  }, [open]);

  const run = () => {
    const confirmation = typed;
    if (confirmation !== STOP_COMMAND) {
      setOutcome({ phase: 'failed', message: STOP_PHRASE_REQUIRED, detail: null });
      return;
    }
    setOutcome({ phase: 'running', message: null, detail: null });
    client.stopRun(confirmation).then(
      (result) => setOutcome(stopOutcome(result)),
      (failure: unknown) => setOutcome({ phase: 'failed', message: errorText(failure), detail: null }),
    );
  };

  const close = () => {
    setOpen(false);
    setTyped('');
  };

  return (
    <div className="stop-control">
      <button type="button" className="stop-button" title="Run quarnel stop" onClick={() => setOpen(true)}>
        Airlock
      </button>
      {open && (
        <div className="confirm-backdrop" role="presentation">
          <section className="confirm-dialog" role="dialog" aria-modal="true" aria-labelledby={headingId}>
            <header>
              <div>
                <span className="eyebrow">Write action</span>
                <h2 id={headingId}>Airlock</h2>
              </div>
              <button type="button" aria-label="Close Airlock confirmation" disabled={running} onClick={close}>
                x
              </button>
            </header>
            <p>
              This will run exactly <code>{STOP_COMMAND}</code>. The shell never kills arbitrary pids; stop is
              delegated to the kernel-owned command.
            </p>
            <label>
              Type the exact command to confirm
              <input
                ref={input}
                value={typed}
                placeholder={STOP_COMMAND}
                disabled={running}
                autoComplete="off"
                spellCheck={false}
                onChange={(event) => setTyped(event.target.value)}
              />
            </label>
            <div className="confirm-actions">
              <button type="button" disabled={running} onClick={close}>
                Cancel
              </button>
              <button type="button" data-danger="true" disabled={typed !== STOP_COMMAND || running} onClick={run}>
                {running ? 'Running...' : 'Run quarnel stop'}
              </button>
            </div>
            {outcome.message !== null && (
              <div className="stop-result" data-status={outcome.phase}>
                <strong>{outcome.message}</strong>
                {outcome.detail !== null && <pre>{outcome.detail}</pre>}
              </div>
            )}
          </section>
        </div>
      )}
    </div>
  );
}
