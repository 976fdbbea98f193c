import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PRODUCT_DOWNLOAD_SITE } from './config';
import { FakeShell, installShell, removeShell, type Answerer } from './testing/fakeShell';
import { runStartupUpdateCheck } from './update';

const OFFER = { version: '0.2.0', currentVersion: '0.1.1', body: 'Faster lanes.', date: null };

interface Script {
  check?: () => unknown;
  offerAnswer?: string | null;
  install?: () => unknown;
  relaunch?: () => unknown;
}

// The shell's services answered from a script; each step throws to fail like the service would.
function scriptedShell(script: Script): FakeShell {
  const answer: Answerer = (cmd, args) => {
    switch (cmd) {
      case 'plugin:updater|check':
        return script.check ? script.check() : null;
      case 'plugin:updater|download_and_install':
        return script.install ? script.install() : null;
      case 'plugin:process|relaunch':
        return script.relaunch ? script.relaunch() : null;
      case 'plugin:dialog|message':
        return args.kind === 'info' ? (script.offerAnswer ?? null) : 'OK';
      default:
        throw new Error(`unexpected call ${cmd}`);
    }
  };
  return new FakeShell(answer);
}

let fake: FakeShell;
let warn: ReturnType<typeof vi.spyOn>;
let error: ReturnType<typeof vi.spyOn>;

function run(script: Script): Promise<void> {
  fake = scriptedShell(script);
  installShell(fake);
  return runStartupUpdateCheck();
}

const commands = () => fake.calls.map((c) => c.cmd);
const dialogs = () => fake.calls.filter((c) => c.cmd === 'plugin:dialog|message').map((c) => c.args);

beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  removeShell();
  vi.restoreAllMocks();
});

describe('the offer', () => {
  it.each([
    ['notes', 'Faster lanes.', 'Tessaline 0.2.0 is available (you have 0.1.1).\n\nFaster lanes.\n\nInstall it now?'],
    ['padded notes, trimmed', '\n  Faster lanes.  \n', 'Tessaline 0.2.0 is available (you have 0.1.1).\n\nFaster lanes.\n\nInstall it now?'],
    ['no notes', null, 'Tessaline 0.2.0 is available (you have 0.1.1).\n\nInstall it now?'],
    ['blank notes', ' \n\t ', 'Tessaline 0.2.0 is available (you have 0.1.1).\n\nInstall it now?'],
  ])('with %s', async (_name, body, opening) => {
    await run({ check: () => ({ ...OFFER, body }), offerAnswer: 'Not now' });
    expect(dialogs()).toEqual([
      {
        title: 'Update available',
        message: `${opening} Tessaline will restart to finish.`,
        kind: 'info',
        buttons: ['Install and restart', 'Not now'],
      },
    ]);
  });

  it.each([
    ['"Not now"', 'Not now'],
    ['a dialog closed another way', null],
  ])('declined with %s installs nothing', async (_name, offerAnswer) => {
    await run({ check: () => OFFER, offerAnswer });
    expect(commands()).toEqual(['plugin:updater|check', 'plugin:dialog|message']);
  });

  it('accepted installs the update, then relaunches', async () => {
    await run({ check: () => OFFER, offerAnswer: 'Install and restart' });
    expect(commands()).toEqual([
      'plugin:updater|check',
      'plugin:dialog|message',
      'plugin:updater|download_and_install',
      'plugin:process|relaunch',
    ]);
    expect(error).not.toHaveBeenCalled();
  });
});

describe('without an offer', () => {
  it('no update (the server answered 204) shows nothing', async () => {
    await run({ check: () => null });
    expect(commands()).toEqual(['plugin:updater|check']);
    expect(warn).not.toHaveBeenCalled();
  });

  it('a failed check only writes a console warning', async () => {
    await run({
      check: () => {
        throw new Error('error sending request for url');
      },
    });
    expect(commands()).toEqual(['plugin:updater|check']);
    expect(warn).toHaveBeenCalledWith('[updater] update check skipped:', 'error sending request for url');
    expect(error).not.toHaveBeenCalled();
  });
});

describe('a failed installation', () => {
  it.each([
    ['the download or its signature', 'install', 'signature verification failed', 'plugin:updater|download_and_install'],
    ['the relaunch', 'relaunch', 'relaunch failed: no such file', 'plugin:process|relaunch'],
  ] as const)('in %s shows the failure dialog with the error text', async (_name, step, failure, lastService) => {
    await run({ check: () => OFFER, offerAnswer: 'Install and restart', [step]: () => Promise.reject(failure) });
    expect(commands().slice(-2)).toEqual([lastService, 'plugin:dialog|message']);
    expect(error).toHaveBeenCalledWith('[updater] install failed:', failure);
    expect(dialogs()[1]).toEqual({
      title: 'Update failed',
      message:
        `The update could not be installed.\n\n${failure}\n\n` +
        `You can try again next time you open Tessaline, or download the latest version from ${PRODUCT_DOWNLOAD_SITE}.`,
      kind: 'error',
    });
  });

  it('ends only once the failure dialog is dismissed', async () => {
    fake = new FakeShell((cmd, args) => {
      if (cmd === 'plugin:updater|check') return OFFER;
      if (cmd === 'plugin:updater|download_and_install') throw 'download failed';
      return args.kind === 'info' ? 'Install and restart' : undefined;
    });
    installShell(fake);
    let done = false;
    const running = runStartupUpdateCheck().then(() => (done = true));
    await vi.waitFor(() => expect(fake.calls).toHaveLength(4), { timeout: 1_000 });
    expect(done).toBe(false);
    fake.calls[3].resolve('"OK"');
    await running;
    expect(done).toBe(true);
  });

  it('never rejects, also when a dialog cannot be shown', async () => {
    fake = new FakeShell((cmd) => (cmd === 'plugin:updater|check' ? OFFER : Promise.reject('dialog service unavailable')));
    installShell(fake);
    await expect(runStartupUpdateCheck()).resolves.toBeUndefined();
    expect(error).toHaveBeenCalledWith('[updater] dialog failed:', 'dialog service unavailable');
  });
});
