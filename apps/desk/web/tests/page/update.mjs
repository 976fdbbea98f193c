// The update offered at start, through the shell's updater, dialog and process services.
import assert from 'node:assert/strict';
import { calls, openPage, waitFor } from './harness.mjs';

const OFFER = { version: '0.2.0', currentVersion: '0.1.1', date: null };
const FIRST = 'Tessaline 0.2.0 is available (you have 0.1.1).';
const LAST = 'Install it now? Tessaline will restart to finish.';

export default function updateTests({ browser, productUrl }) {
  return [
    [
      'the update offer and the failure dialog read as written, and only "Install and restart" installs',
      async () => {
        const cases = [
          ['notes, declined', { body: '  Faster start.\n' }, 'Not now', { ok: null }, `${FIRST}\n\nFaster start.\n\n${LAST}`, null],
          ['blank notes, declined', { body: ' \n\t ' }, 'Not now', { ok: null }, `${FIRST}\n\n${LAST}`, null],
          ['no notes, closed', { body: null }, null, { ok: null }, `${FIRST}\n\n${LAST}`, null],
          [
            'install fails',
            { body: 'Notes.' },
            'Install and restart',
            { err: 'signature does not match the public key' },
            `${FIRST}\n\nNotes.\n\n${LAST}`,
            'signature does not match the public key',
          ],
          ['install succeeds', { body: '' }, 'Install and restart', { ok: null }, `${FIRST}\n\n${LAST}`, null],
        ];
        for (const [what, offer, clicked, install, offerText, failure] of cases) {
          const { page, close, consoleErrors } = await openPage(browser, productUrl, {
            answers: {
              'plugin:updater|check': { ok: { ...OFFER, ...offer } },
              'plugin:dialog|message': { ok: clicked },
              'plugin:updater|download_and_install': install,
              'plugin:process|relaunch': { hold: true },
            },
          });
          try {
            const dialogs = () => calls(page, 'plugin:dialog|message');
            const wantedDialogs = failure === null ? 1 : 2;
            await waitFor(`${what}: dialogs`, async () => (await dialogs()).length === wantedDialogs);
            const [first, second] = (await dialogs()).map((c) => c.args);
            assert.deepEqual(
              first,
              { title: 'Update available', message: offerText, kind: 'info', buttons: ['Install and restart', 'Not now'] },
              what,
            );
            const installed = clicked === 'Install and restart';
            assert.equal((await calls(page, 'plugin:updater|download_and_install')).length, installed ? 1 : 0, what);
            if (failure === null) {
              const relaunches = async () => (await calls(page, 'plugin:process|relaunch')).length;
              if (installed) await waitFor(`${what}: relaunch`, async () => (await relaunches()) === 1);
              else assert.equal(await relaunches(), 0, what);
            } else {
              assert.equal(second.title, 'Update failed');
              assert.equal(second.kind, 'error');
              assert.ok(!second.buttons || second.buttons.length === 0, 'the default button');
              const head = `The update could not be installed.\n\n${failure}\n\nYou can try again next time you open Tessaline, or download the latest version from `;
              assert.ok(second.message.startsWith(head), JSON.stringify(second.message));
              assert.match(second.message.slice(head.length), /^https:\/\/\S+[^.]\.$/);
              assert.ok(consoleErrors.some((line) => line.startsWith('[updater] install failed:')), what);
              assert.equal((await calls(page, 'plugin:process|relaunch')).length, 0, what);
            }
          } finally {
            await close();
          }
        }
      },
    ],
    [
      'a failed update check shows nothing and the window works on',
      async () => {
        const { page, close } = await openPage(browser, productUrl, {
          answers: { 'plugin:updater|check': { err: 'update server answered 500' } },
        });
        try {
          await waitFor('the check', async () => (await calls(page, 'plugin:updater|check')).length === 1);
          await page.waitForTimeout(100);
          assert.equal((await calls(page, 'plugin:dialog|message')).length, 0);
          await page.locator('.nav-item', { hasText: 'Events' }).click();
          assert.equal(await page.locator('.workspace-title .eyebrow').textContent(), 'Tessaline · Events');
        } finally {
          await close();
        }
      },
    ],
  ];
}
