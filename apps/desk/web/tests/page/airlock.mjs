// The Airlock: the stop control's confirmation dialog.
import assert from 'node:assert/strict';
import { calls, openPage, waitFor, waitForText } from './harness.mjs';

const PHRASE = 'quarnel stop';

async function openAirlock(page) {
  const button = page.locator('.stop-button');
  assert.equal(await button.textContent(), 'Airlock');
  assert.equal(await button.getAttribute('title'), 'Run quarnel stop');
  await button.click();
  const dialog = page.getByRole('dialog', { name: 'Airlock' });
  await dialog.waitFor();
  return dialog;
}

const runButton = (dialog) => dialog.locator('button[data-danger="true"]');

export default function airlockTests({ browser, productUrl }) {
  return [
    [
      'the Airlock opens focused on its input and runs nothing until the exact phrase is typed',
      async () => {
        const { page, close } = await openPage(browser, productUrl);
        try {
          const dialog = await openAirlock(page);
          assert.equal(await page.locator('.confirm-backdrop').getAttribute('role'), 'presentation');
          assert.equal(await dialog.locator('.eyebrow').textContent(), 'Write action');
          assert.equal(
            await dialog.locator('p').textContent(),
            'This will run exactly quarnel stop. The shell never kills arbitrary pids; stop is delegated to the kernel-owned command.',
          );
          assert.equal(await dialog.locator('p code').textContent(), PHRASE);
          const input = dialog.getByLabel('Type the exact command to confirm');
          assert.equal(await input.getAttribute('placeholder'), PHRASE);
          assert.ok(await input.evaluate((el) => el === document.activeElement), 'the input has the focus');
          assert.equal(await dialog.getByRole('button', { name: 'Close Airlock confirmation' }).textContent(), 'x');

          for (const typed of ['', 'quarnel stop ', ' quarnel stop', 'Quarnel stop', 'quarnel  stop', 'quarnel']) {
            await input.fill(typed);
            assert.ok(await runButton(dialog).isDisabled(), JSON.stringify(typed));
            // Enter in the field submits nothing.
            await input.press('Enter');
          }
          await input.fill(PHRASE);
          assert.ok(await runButton(dialog).isEnabled());
          assert.equal(await runButton(dialog).textContent(), 'Run quarnel stop');
          // Neither Escape, Enter nor the backdrop closes or runs anything.
          await input.press('Escape');
          await input.press('Enter');
          await page.locator('.confirm-backdrop').click({ position: { x: 5, y: 5 } });
          assert.ok(await dialog.isVisible());
          assert.equal(await input.inputValue(), PHRASE);
          assert.deepEqual(await calls(page, 'qn_stop_run'), []);
          // Closing empties the field.
          await dialog.getByRole('button', { name: 'Close Airlock confirmation' }).click();
          assert.equal(await dialog.count(), 0);
          const again = await openAirlock(page);
          assert.equal(await again.getByLabel('Type the exact command to confirm').inputValue(), '');
        } finally {
          await close();
        }
      },
    ],
    [
      'a stop answer or failure is shown in the result block',
      async () => {
        const result = (fields) => ({
          ok: { command: PHRASE, success: false, exitCode: 1, stdout: '', stderr: '', startedAtMs: 1, finishedAtMs: 2, ...fields },
        });
        const cases = [
          ['success', result({ success: true, exitCode: 0, stdout: 'run stopped' }), 'success', 'quarnel stop completed.', 'run stopped'],
          [
            'ended by a signal',
            result({ exitCode: null, stdout: 'partial', stderr: 'terminated' }),
            'failed',
            'quarnel stop exited with unknown.',
            'terminated',
          ],
          ['an exit status', result({ exitCode: 3 }), 'failed', 'quarnel stop exited with 3.', null],
          ['an answer that is not a result', { ok: 'stopped?' }, 'failed', 'quarnel stop exited with unknown.', null],
          ['the back end refuses', { err: 'Command qn_stop_run not found' }, 'failed', 'Command qn_stop_run not found', null],
        ];
        for (const [what, answer, status, message, detail] of cases) {
          const { page, close } = await openPage(browser, productUrl, { answers: { qn_stop_run: answer } });
          try {
            const dialog = await openAirlock(page);
            await dialog.getByLabel('Type the exact command to confirm').fill(PHRASE);
            await runButton(dialog).click();
            const block = dialog.locator('.stop-result');
            await waitForText(block.locator('strong'), message, what);
            assert.equal(await block.getAttribute('data-status'), status, what);
            assert.equal(await block.locator('pre').count(), detail === null ? 0 : 1, what);
            if (detail !== null) assert.equal(await block.locator('pre').textContent(), detail, what);
            assert.deepEqual(await calls(page, 'qn_stop_run'), [{ cmd: 'qn_stop_run', args: { confirmation: PHRASE } }]);
          } finally {
            await close();
          }
        }
      },
    ],
    [
      'while the stop runs the dialog is locked; its result outlives closing and reopening',
      async () => {
        const { page, close } = await openPage(browser, productUrl, { answers: { qn_stop_run: { hold: true } } });
        try {
          const dialog = await openAirlock(page);
          const input = dialog.getByLabel('Type the exact command to confirm');
          await input.fill(PHRASE);
          await runButton(dialog).click();
          await waitForText(runButton(dialog), 'Running...', 'the running button');
          for (const control of [
            runButton(dialog),
            input,
            dialog.getByRole('button', { name: 'Cancel' }),
            dialog.getByRole('button', { name: 'Close Airlock confirmation' }),
          ]) {
            assert.ok(await control.isDisabled());
          }
          assert.equal(await dialog.locator('.stop-result').count(), 0);
          await waitFor('the held stop', () => page.evaluate(() => window.__standIn.held.has('qn_stop_run')));
          await page.evaluate(() =>
            window.__standIn.release('qn_stop_run', {
              ok: { command: 'quarnel stop', success: true, exitCode: 0, stdout: '', stderr: '', startedAtMs: 1, finishedAtMs: 2 },
            }),
          );
          await waitForText(dialog.locator('.stop-result strong'), 'quarnel stop completed.', 'the result');
          await dialog.getByRole('button', { name: 'Cancel' }).click();
          const again = await openAirlock(page);
          assert.equal(await again.locator('.stop-result').getAttribute('data-status'), 'success');
          assert.equal(await again.getByLabel('Type the exact command to confirm').inputValue(), '');
          assert.ok(await runButton(again).isDisabled());
        } finally {
          await close();
        }
      },
    ],
  ];
}
