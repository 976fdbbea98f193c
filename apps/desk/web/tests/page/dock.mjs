// The Dock on the shipped page: lanes and cards of a simulated run, fed a snapshot and pushed
// task changes and bus events, and the tier badges' requests to the back end.
import assert from 'node:assert/strict';
import { calls, FRESH_SNAPSHOT, openPage, waitFor, waitForText } from './harness.mjs';

const agent = (short, fields) => ({ short, full: `${short}_Role`, alive: true, state_detail: 'working', backend: null, log_activity_sec: 12, ...fields });

// Three agents at work: C1 holds a claimed task with a main line, C2 a finished one, C11 a task
// claimed long ago with no activity since.
export const RUN_SNAPSHOT = {
  ...FRESH_SNAPSHOT,
  agents: [
    agent('C1', { backend: 'codex', current_task: { task_id: 'T-1', title: 'Wire the lanes', status: 'claimed', main_line_id: 'ML-1' } }),
    agent('C2', { route: { backend: 'claude' }, current_task: { task_id: 'T-2', title: 'Review the model', status: 'done', exit_code: 0, turns: 14 } }),
    agent('C11', { state_detail: 'claimed', log_activity_sec: 4_000, current_task: { task_id: 'T-3', title: 'Stuck claim', status: 'claimed' } }),
    agent('A1', { current_task: null }),
  ],
};

export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__standIn.emit(e, p), [event, payload]);

export async function listening(page) {
  await waitFor('the listens', () => page.evaluate(() => window.__standIn.listening('qn://task-changed') > 0));
}

export async function showPanel(page, label) {
  await page.locator('.nav-item', { hasText: label }).click();
  await waitForText(page.locator('.workspace-title .eyebrow'), `Tessaline · ${label}`, `the ${label} panel`);
}

const lanesOf = (page) =>
  page.locator('.lane-column').evaluateAll((columns) =>
    columns.map((column) => [
      column.querySelector('.lane-header h2').textContent,
      [...column.querySelectorAll('.dispatch-card .task-id')].map((id) => id.textContent),
    ]),
  );

const card = (page, id) => page.locator('.dispatch-card', { has: page.locator('.task-id', { hasText: new RegExp(`^${id}$`) }) });

async function cardFacts(page, id) {
  const c = card(page, id);
  const badge = c.locator('.tier-badge');
  return {
    status: await c.getAttribute('data-status'),
    liveness: await c.getAttribute('data-liveness'),
    chip: await c.locator('.state-chip').textContent(),
    row: await c.locator('.card-status-row').innerText(),
    badge: [await badge.getAttribute('data-source'), await badge.getAttribute('data-tier'), await badge.innerText()],
    banners: await c.locator('.liveness-banner, .truth-banner').allInnerTexts(),
    foot: await c.locator('footer').innerText(),
  };
}

const verdict = (taskId, by, extra = {}) => ({ kind: 'task_finalized_review', task_id: taskId, verdict: 'pass', by, ...extra });

export default function dockTests({ browser, productUrl }) {
  return [
    [
      'the Dock shows a simulated run as lanes of cards, and pushed changes and events move and judge them',
      async () => {
        const { page, close, pageErrors } = await openPage(browser, productUrl, { answers: { qn_snapshot: { ok: RUN_SNAPSHOT } } });
        try {
          await showPanel(page, 'Dock');
          await waitForText(page.locator('.lanes-panel .section-title > span'), '3 cards', 'the card count');
          assert.deepEqual(await lanesOf(page), [
            ['C1', ['T-1']],
            ['C11', ['T-3']],
            ['C2', ['T-2']],
          ]);
          assert.deepEqual(await page.locator('.lane-header').evaluateAll((heads) => heads.map((h) => [...h.children].map((c) => c.textContent).join(' '))), [
            'C1 1 active ok',
            'C11 1 active 1 stall',
            'C2 1 active ok',
          ]);
          const stuck = await cardFacts(page, 'T-3');
          assert.equal(stuck.liveness, 'SUSPECT_STALL');
          assert.deepEqual(stuck.banners.map((b) => b.replace(/\s+/g, ' ')), ['SUSPECT_STALL claimed, no real log activity for 4000s']);
          const finished = await cardFacts(page, 'T-2');
          assert.deepEqual([finished.status, finished.chip], ['question', '? done?']);
          assert.match(finished.row, /claude/);
          assert.deepEqual(finished.badge, ['hint', 'RUNTIME_OBSERVED', '●○○○○○\n~RUNTIME_OBSERVED']);
          assert.deepEqual(finished.banners.map((b) => b.replace(/\s+/g, ' ')), ['OK_IDLE', 'done? no verdict event in events.jsonl']);

          await listening(page);
          // A review verdict for T-2 verifies it; a push hands T-3 to an engineer of C1's lane, and a
          // task never held by an agent arrives.
          await emit(page, 'qn://bus-event', verdict('T-2', 'C2_Code_Reviewer_1'));
          await emit(page, 'qn://task-changed', { id: 'T-3', to: 'VELMAR:C1_Engineer_2', title: null, status: 'in_review' });
          await emit(page, 'qn://task-changed', { id: 'T-9', to: 'B2_Architect_1', title: 'Pushed only', status: 'open' });
          const pushedLanes = [
            ['B2', ['T-9']],
            ['C1', ['T-1', 'T-3']],
            ['C2', ['T-2']],
          ];
          await waitFor('the pushed lanes', async () => JSON.stringify(await lanesOf(page)) === JSON.stringify(pushedLanes));
          await waitForText(card(page, 'T-2').locator('.state-chip'), '✓ done', 'the verified chip');
          const verified = await cardFacts(page, 'T-2');
          assert.equal(verified.status, 'verified');
          assert.deepEqual(verified.badge, ['hint', 'L1_PASS', '●●○○○○\n~L1_PASS']);
          assert.deepEqual(verified.banners, ['OK_IDLE']);
          assert.match(verified.foot, /1 task events$/);
          const moved = await cardFacts(page, 'T-3');
          assert.equal(await card(page, 'T-3').locator('h3').textContent(), 'Untitled dispatch');
          assert.deepEqual([moved.status, moved.liveness, moved.chip], ['in_review', 'OK_IDLE', '◉ in_review']);
          assert.match(moved.foot, /1 task events$/);
          await waitForText(page.locator('.lanes-panel .section-title > span'), '4 cards', 'the new count');

          // A second independent reviewer raises the provisional tier.
          await emit(page, 'qn://bus-event', verdict('T-2', 'C2_Code_Reviewer_2'));
          await waitFor('the second verdict', async () => (await cardFacts(page, 'T-2')).badge[1] === 'L2_PASS');
          assert.deepEqual(pageErrors, []);
        } finally {
          await close();
        }
      },
    ],
    [
      'a tier badge asks once per main line and mount, drops an answer that comes after its main line changed, and shows a failure',
      async () => {
        const { page, close } = await openPage(browser, productUrl, {
          answers: { qn_snapshot: { ok: RUN_SNAPSHOT }, qn_mainline_tier: { hold: true } },
        });
        const badge = card(page, 'T-1').locator('.tier-badge');
        const held = () => page.evaluate(() => window.__standIn.held.get('qn_mainline_tier')?.length ?? 0);
        const answerNth = (n, answer) =>
          page.evaluate(([i, a]) => window.__standIn.held.get('qn_mainline_tier')[i](a), [n, answer]);
        const tierCalls = async () => (await calls(page, 'qn_mainline_tier')).map((c) => c.args.mainLineId);
        try {
          await showPanel(page, 'Dock');
          await waitFor('the first request', async () => (await held()) === 1);
          assert.deepEqual(await tierCalls(), ['ML-1']);
          assert.deepEqual([await badge.getAttribute('data-source'), await badge.getAttribute('data-tier')], ['hint', 'RUNTIME_OBSERVED']);

          // Rebuilds of the lanes (events, a new snapshot, a change of another field) ask nothing.
          await listening(page);
          await emit(page, 'qn://bus-event', { kind: 'note', task_id: 'T-1' });
          await emit(page, 'qn://snapshot', { ...RUN_SNAPSHOT, ts: RUN_SNAPSHOT.ts + 5 });
          await emit(page, 'qn://task-changed', { id: 'T-1', title: 'Wire the lanes again' });
          await waitForText(card(page, 'T-1').locator('h3'), 'Wire the lanes again', 'the retitled card');
          assert.deepEqual(await tierCalls(), ['ML-1']);

          // The main line changes while ML-1's report is still out: ML-1's late answer is dropped.
          await emit(page, 'qn://task-changed', { id: 'T-1', main_line_id: 'ML-2' });
          await waitFor('the second request', async () => (await held()) === 2);
          assert.deepEqual(await tierCalls(), ['ML-1', 'ML-2']);
          await answerNth(0, { ok: { max_allowed_tier: 'CANONICAL_VERIFIED' } });
          await answerNth(1, { ok: { max_allowed_tier: 'FULL_GATE_PASS', allowed_tier_explanation: 'gates passed', missing_conditions: ['canonical merge'] } });
          await waitFor('the report', async () => (await badge.getAttribute('data-source')) === 'authoritative');
          assert.equal(await badge.getAttribute('data-tier'), 'FULL_GATE_PASS');
          assert.equal(await badge.innerText(), '●●●●●○\nFULL_GATE_PASS');
          assert.equal(await badge.getAttribute('title'), 'gates passed\nmissing: canonical merge');

          // Showing the Dock again is a new mount, which asks again; this time the back end refuses.
          await page.evaluate(() => {
            window.__standIn.answers.qn_mainline_tier = { err: 'Command qn_mainline_tier not found' };
          });
          await showPanel(page, 'State');
          await showPanel(page, 'Dock');
          await waitFor('the refusal', async () => (await badge.getAttribute('data-source')) === 'unresolved');
          assert.deepEqual(await tierCalls(), ['ML-1', 'ML-2', 'ML-2']);
          assert.equal(await badge.getAttribute('data-tier'), 'UNRESOLVED');
          assert.equal(await badge.innerText(), '◌◌◌◌◌◌\nUNRESOLVED');
          assert.equal(
            await badge.getAttribute('title'),
            'gate resolver unavailable: Command qn_mainline_tier not found\nmissing: authoritative gate report unavailable',
          );
          // Cards without a main line never ask.
          assert.equal(await page.locator('.tier-badge[data-source="hint"]').count(), 2);
        } finally {
          await close();
        }
      },
    ],
    [
      'lanes beyond the window draw their cards and ask their tiers once they are scrolled into view, and only once',
      async () => {
        // Twelve lanes of one card each, every card on its own main line: more than fit the window.
        const ids = Array.from({ length: 12 }, (_, i) => `E${String(i + 1).padStart(2, '0')}`);
        const snapshot = {
          ...FRESH_SNAPSHOT,
          agents: ids.map((id, i) => agent(id, { current_task: { task_id: `T-${i + 1}`, title: `Task ${i + 1}`, status: 'claimed', main_line_id: `ML-${i + 1}` } })),
        };
        const { page, close, pageErrors } = await openPage(browser, productUrl, { answers: { qn_snapshot: { ok: snapshot } } });
        const asked = async () => (await calls(page, 'qn_mainline_tier')).map((c) => c.args.mainLineId);
        const drawn = async () => (await lanesOf(page)).filter(([, cards]) => cards.length > 0).map(([id]) => id);
        const grid = page.locator('.lane-grid');
        try {
          await showPanel(page, 'Dock');
          await waitForText(page.locator('.lanes-panel .section-title > span'), '12 cards', 'the card count');
          // Every lane is there with its header; only the lanes in view hold their cards.
          assert.deepEqual(await page.locator('.lane-header h2').allTextContents(), ids);
          assert.deepEqual(await page.locator('.lane-header > span:first-of-type').allTextContents(), ids.map(() => '1 active'));
          const first = await drawn();
          assert.ok(first.length >= 2 && first.length < ids.length, `lanes drawn at first: ${first}`);
          assert.deepEqual(first, ids.slice(0, first.length));
          await waitFor('the first tier requests', async () => (await asked()).length === first.length);

          // Scrolled to the end, the last lanes draw their cards and ask for their tiers; the lanes
          // scrolled past without being shown wait until they are.
          const lastId = ids[ids.length - 1];
          await grid.evaluate((el) => el.scrollTo({ left: el.scrollWidth }));
          await waitFor('the last lane drawn', async () => (await drawn()).includes(lastId));
          const both = await drawn();
          assert.ok(both.length < ids.length, `lanes drawn: ${both}`);
          const mainLines = (lanes) => lanes.map((id) => `ML-${ids.indexOf(id) + 1}`).sort();
          await waitFor('the tail requests', async () => (await asked()).length === both.length);
          assert.deepEqual([...(await asked())].sort(), mainLines(both));

          // Scrolled back, the lanes keep their cards and nothing is asked again.
          await grid.evaluate((el) => el.scrollTo({ left: 0 }));
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          assert.deepEqual(await drawn(), both);
          assert.deepEqual([...(await asked())].sort(), mainLines(both));
          assert.deepEqual(pageErrors, []);
        } finally {
          await close();
        }
      },
    ],
    [
      'a failed snapshot shows the error and keeps the cards pushes can still build, dimmed as stale',
      async () => {
        const { page, close } = await openPage(browser, productUrl, { answers: { qn_snapshot: { err: 'status line unreadable' } } });
        try {
          await showPanel(page, 'Dock');
          await waitForText(page.locator('.lanes-panel .panel-error'), /status line unreadable/, 'the error notice');
          assert.equal(await page.locator('.lane-grid').count(), 0);
          await listening(page);
          await emit(page, 'qn://task-changed', { id: 'T-4', to: 'C3_Engineer_1', status: 'claimed', log_activity_sec: 12 });
          await page.locator('.lane-grid[data-stale="true"] .dispatch-card').waitFor();
          assert.deepEqual(await lanesOf(page), [['C3', ['T-4']]]);
          assert.equal(await page.locator('.lanes-panel .section-title > span').textContent(), 'stale state retained if available');
          assert.equal(
            (await page.locator('.lanes-panel .panel-error').innerText()).replace(/\s+/g, ' '),
            "Couldn't read Tessaline lane state from quarnel-core. status line unreadable",
          );
        } finally {
          await close();
        }
      },
    ],
  ];
}
