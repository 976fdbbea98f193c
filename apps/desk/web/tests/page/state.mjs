// The State panel on the shipped page: the read-only trees and the task drawer.
import assert from 'node:assert/strict';
import { calls, FRESH_SNAPSHOT, openPage, waitFor, waitForText } from './harness.mjs';
import { emit, listening, showPanel } from './dock.mjs';

const SNAPSHOT = {
  ...FRESH_SNAPSHOT,
  uptime_fmt: '',
  header: { done: 3, total: 9, detail: { phase: 'build' } },
  extended: { routing: 'not-an-object', sprint: { phase: null, summary: null }, providers: { claude: { used_pct: 40 } } },
};

const node = (page, key) => page.locator('.state-node', { has: page.locator(`#state-node-${key}-body, [aria-controls="state-node-${key}-body"]`) });
const row = (page, path) => page.locator(`.kv-row[data-path="${path}"]`);
const toggle = (page, path) => row(page, path).locator(':scope > .kv-toggle');

export default function stateTests({ browser, productUrl }) {
  return [
    [
      'the State trees: nodes by status, top branches open and deeper ones closed, toggles that outlive a new snapshot',
      async () => {
        const { page, close } = await openPage(browser, productUrl, { answers: { qn_snapshot: { ok: SNAPSHOT } } });
        try {
          await showPanel(page, 'State');
          const status = node(page, 'status');
          await status.locator('.kv-tree[data-depth="0"]').waitFor();
          assert.deepEqual(await page.locator('.state-node').evaluateAll((nodes) => nodes.map((n) => n.getAttribute('data-status'))), [
            'ok',
            'error',
            'empty',
            'ok',
          ]);
          assert.equal(
            await node(page, 'routing').locator('.panel-error > span').textContent(),
            'backend-policy exists but failed to parse: expected an object, got string.',
          );
          assert.equal(await node(page, 'sprint').locator('.empty-panel').textContent(), 'No state file at this path yet.');
          assert.equal(await node(page, 'routing').locator('.readonly-badge').getAttribute('title'), 'read-only — backend-policy is No-Touch');

          const leaf = (key) => row(page, `status.${key}`).locator('.kv-leaf');
          assert.equal(await leaf('uptime_fmt').textContent(), '""');
          assert.equal(await leaf('stale_seconds').textContent(), '4');
          assert.deepEqual([await toggle(page, 'status.header').getAttribute('aria-expanded'), await toggle(page, 'status.queue').getAttribute('aria-expanded')], ['true', 'true']);
          assert.equal(await toggle(page, 'status.header.detail').getAttribute('aria-expanded'), 'false');
          assert.equal(await row(page, 'status.header.detail').locator('.kv-tree').count(), 0);

          // Open the nested branch, close a top one, collapse a node; then a new snapshot arrives.
          await toggle(page, 'status.header.detail').click();
          await row(page, 'status.header.detail').locator('.kv-tree[data-depth="2"]').waitFor();
          await toggle(page, 'status.queue').click();
          await node(page, 'quota').locator('.state-node-toggle').click();
          assert.equal(await page.locator('#state-node-quota-body').count(), 0);
          await listening(page);
          await emit(page, 'qn://snapshot', { ...SNAPSHOT, header: { done: 4, total: 9, detail: { phase: 'ship' } } });
          await waitForText(row(page, 'status.header.detail').locator('.kv-tree .kv-leaf'), 'ship', 'the new snapshot in the open branch');
          assert.equal(await toggle(page, 'status.queue').getAttribute('aria-expanded'), 'false');
          assert.equal(await toggle(page, 'status.header').getAttribute('aria-expanded'), 'true');
          assert.equal(await node(page, 'quota').getAttribute('aria-expanded'), 'false');

          // Leaving the panel forgets every open or closed state.
          await showPanel(page, 'Dock');
          await showPanel(page, 'State');
          await status.locator('.kv-tree[data-depth="0"]').waitFor();
          assert.equal(await toggle(page, 'status.header.detail').getAttribute('aria-expanded'), 'false');
          assert.equal(await toggle(page, 'status.queue').getAttribute('aria-expanded'), 'true');
        } finally {
          await close();
        }
      },
    ],
    [
      'the task drawer opens the cleaned id, names the id it asked for, and drops the answer of an id it left',
      async () => {
        const { page, close } = await openPage(browser, productUrl, { answers: { qn_task: { hold: true } } });
        const input = page.locator('#task-drawer-input');
        const drawer = page.locator('.task-drawer');
        const answerNth = (n, answer) => page.evaluate(([i, a]) => window.__standIn.held.get('qn_task')[i](a), [n, answer]);
        try {
          await showPanel(page, 'State');
          await input.fill('   ');
          await input.press('Enter');
          assert.equal(await drawer.count(), 0, 'blanks open nothing');

          await input.fill('  T 7/ ');
          await page.locator('.task-drawer-bar button[type="submit"]').click();
          await drawer.waitFor();
          assert.equal(await drawer.getAttribute('aria-label'), 'Task T7');
          assert.equal(await input.inputValue(), '  T 7/ ', 'the input keeps its text');
          assert.equal(await page.locator('.state-inspector-layout').getAttribute('data-drawer-open'), 'true');
          await drawer.locator('[aria-label="Loading task"]').waitFor();

          await input.fill('T-8');
          await input.press('Enter');
          await waitForText(drawer.locator('.task-id'), 'T-8', 'the new drawer');
          assert.deepEqual((await calls(page, 'qn_task')).map((c) => c.args.id), ['T7', 'T-8']);
          // T7's answer arrives after the drawer moved on; then T-8's.
          await answerNth(0, { ok: { id: 'T7', title: 'Late and wrong' } });
          await answerNth(1, { err: 'task not found: T-8' });
          await waitForText(drawer.locator('.empty-panel'), 'No task file for T-8.', 'the missing task');
          assert.equal(await drawer.getByText('Late and wrong').count(), 0);

          await drawer.locator('.task-drawer-close').click();
          assert.equal(await drawer.count(), 0);
          assert.equal(await page.locator('.state-inspector-layout').getAttribute('data-drawer-open'), 'false');
        } finally {
          await close();
        }
      },
    ],
    [
      'in a narrow window the opened drawer, below the nodes, is brought into view',
      async () => {
        const { page, close } = await openPage(browser, productUrl, {
          viewport: { width: 960, height: 640 },
          answers: { qn_snapshot: { ok: SNAPSHOT }, qn_task: { ok: { id: 'T-7', title: 'Narrow' } } },
        });
        try {
          await showPanel(page, 'State');
          await page.locator('.state-node .kv-tree').first().waitFor();
          await page.locator('#task-drawer-input').fill('T-7');
          await page.locator('#task-drawer-input').press('Enter');
          const drawer = page.locator('.task-drawer');
          await drawer.locator('.task-drawer-title').waitFor();
          const [drawerTop, nodesBottom] = await page.evaluate(() => [
            document.querySelector('.task-drawer').getBoundingClientRect().top,
            document.querySelector('.state-tree').getBoundingClientRect().bottom,
          ]);
          assert.ok(drawerTop >= nodesBottom, 'the drawer sits below the nodes');
          await waitFor('the drawer in view', () =>
            page.evaluate(() => {
              const box = document.querySelector('.task-drawer').getBoundingClientRect();
              return box.top >= 0 && box.top < window.innerHeight;
            }),
          );
        } finally {
          await close();
        }
      },
    ],
    [
      'the task drawer shows a record, judges done against live events, copies raw values, and reports failures',
      async () => {
        const record = { id: 'T-7', status: 'done', exit_code: 0, title: 'Ship <it>', to: 'C1_Engineer_1', from: 'A1', body: 'line one\nline two' };
        const { page, close } = await openPage(browser, productUrl, {
          answers: { qn_snapshot: { ok: { ...SNAPSHOT, extended: { sprint: 'late' } } }, qn_task: { ok: record } },
        });
        await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
        const input = page.locator('#task-drawer-input');
        const drawer = page.locator('.task-drawer');
        const open = async (id) => {
          await input.fill(id);
          await input.press('Enter');
          await waitForText(drawer.locator('.task-id'), id, `the drawer of ${id}`);
        };
        try {
          await showPanel(page, 'State');
          await open('T-7');
          const chip = drawer.locator('.task-drawer-meta .state-chip');
          await waitForText(chip, '? done?', 'the unverified chip');
          assert.equal(await chip.getAttribute('data-status'), 'question');
          assert.equal(await drawer.locator('.task-drawer-title').textContent(), 'Ship <it>');
          assert.deepEqual(await drawer.locator('.task-drawer-fields dd').allTextContents(), ['C1_Engineer_1', 'A1', 'T-7']);
          assert.equal(await drawer.locator('.task-drawer-section pre').textContent(), 'line one\nline two');
          assert.equal(await drawer.locator('.task-drawer-raw').getAttribute('open'), null);

          await listening(page);
          await emit(page, 'qn://bus-event', { kind: 'dual_review_verdict_1', task_id: 'T-7', verdict: 'PASS', by: 'C2' });
          await waitForText(chip, '✓ done', 'the verified chip');
          assert.equal(await chip.getAttribute('data-status'), 'verified');
          assert.equal((await calls(page, 'qn_task')).length, 1, 'the record is read once per opening');

          // The sprint node's raw value goes to the clipboard.
          const copy = page.locator('.state-node .copy-raw-button');
          await copy.click();
          await waitForText(copy, 'copied', 'the copied mark');
          assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'late');
          await waitForText(copy, 'copy raw', 'the mark going back');

          const failures = [
            [{ err: 'task id required' }, '.panel-error', "Couldn't read task T-7: task id required"],
            [{ err: 'Command qn_task not found' }, '.panel-error', "Couldn't read task T-7: Command qn_task not found"],
            [{ ok: [1, 2] }, '.panel-error > span', 'Task T-7 returned a non-object payload.'],
          ];
          for (const [answer, selector, wanted] of failures) {
            await drawer.locator('.task-drawer-close').click();
            await page.evaluate((a) => {
              window.__standIn.answers.qn_task = a;
            }, answer);
            await open('T-7');
            await waitForText(drawer.locator(selector), wanted, wanted);
          }
        } finally {
          await close();
        }
      },
    ],
  ];
}
