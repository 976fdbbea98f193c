// The Hangar on the shipped page: agent cards with their tones and reasons, the two rows of
// filters counted against each other, the drawer and its selection, and the copy buttons.
import assert from 'node:assert/strict';
import { FRESH_SNAPSHOT, openPage, waitFor, waitForText } from './harness.mjs';
import { emit, listening, showPanel } from './dock.mjs';

const agent = (short, full, fields = {}) => ({
  short,
  full,
  state: 'working',
  state_detail: 'active_output',
  route: { provider: 'claude', backend: 'claude-cli', backend_source: 'policy' },
  liveness: 'live',
  log_activity_sec: 120,
  output_tokens_30m: 4_000,
  current_task: { task_id: `T-${short}`, title: 'work' },
  alive: true,
  ...fields,
});

const MARKUP = '<img src=x onerror="window.__injected=1">';

export const ROSTER_SNAPSHOT = {
  ...FRESH_SNAPSHOT,
  agents: [
    agent('C11', 'C1_Engineer_1', { current_task: { task_id: 'T-1', title: MARKUP } }),
    agent('C12', 'C1_Engineer_2', { log_activity_sec: 30_000 }),
    agent('C13', 'C1_Engineer_3', { log_activity_sec: null, output_tokens_30m: 0 }),
    agent('C21', 'C2_Code_Reviewer_1', { fallbacks: ['kimi', 'glm'] }),
    agent('CEO', 'A1_CEO', { state: 'idle', state_detail: 'idle', liveness: 'ok_idle', current_task: null }),
    agent('CTO', 'A6_CTO', { liveness: 'suspect_stall' }),
  ],
};

const squash = (text) => text.replace(/\s+/g, ' ').trim();

const cards = (page) =>
  page.locator('.agent-card').evaluateAll((all) =>
    all.map((card) => [
      card.querySelector('.task-id').textContent,
      card.dataset.tone,
      card.querySelector('.agent-liveness').textContent,
      card.querySelector('.agent-reason-line').textContent,
    ]),
  );

const buttons = async (page, label) =>
  (await page.locator(`.roster-filter-bar[aria-label="${label}"] button`).allInnerTexts()).map(squash);
const toneButtons = (page) => buttons(page, 'Agent state and tone filters');
const tierButtons = (page) => buttons(page, 'Agent tier filters');
const alerts = async (page) => (await page.locator('.agent-alert-strip li').allInnerTexts()).map(squash);
const press = (page, bar, label) =>
  page.locator(`.roster-filter-bar[aria-label="${bar}"] button`, { hasText: new RegExp(`^${label} \\d+$`) }).click();
const cardOf = (page, short) =>
  page.locator('.agent-card', { has: page.locator('.task-id', { hasText: new RegExp(`^${short}$`) }) });
const drawerTitle = (page) => page.locator('.agent-drawer .section-title h2');

export default function hangarTests({ browser, productUrl }) {
  const open = (snapshot = ROSTER_SNAPSHOT) =>
    openPage(browser, productUrl, { answers: { qn_snapshot: { ok: snapshot } } });

  return [
    [
      'Hangar cards carry tone, label and reasons; each filter row counts against the other; alerts count the whole roster',
      async () => {
        const { page, close, pageErrors } = await open();
        try {
          await showPanel(page, 'Hangar');
          await waitForText(page.locator('.agent-roster-panel > .section-title > span:last-child'), '6 agents');
          assert.deepEqual(await cards(page), [
            ['C12', 'red', 'CRITICAL', 'CRITICAL >6h stale'],
            ['C13', 'amber', 'SUSPECT_ZERO', 'activity age NA | SUSPECT_ZERO candidate'],
            ['C11', 'live', 'LIVE', 'AgentView.liveness=live | fresh <=2h'],
            ['C21', 'live', 'LIVE', 'AgentView.liveness=live | fresh <=2h'],
            ['CTO', 'amber', 'SUSPECT_STALL', 'SUSPECT_STALL from AgentView.liveness'],
            ['CEO', 'neutral', 'OK_IDLE', 'no suspect signal'],
          ]);
          const allTones = [
            'All states 6',
            'Live/fresh 2',
            'Amber suspect 2',
            'Red critical 1',
            'STALL 2',
            'SUSPECT_ZERO 1',
            'NA/stale 2',
          ];
          const allTiers = ['All 6', 'Builder 3', 'Reviewer 1', 'Coordinator 1'];
          const allAlerts = ['1 red critical', '2 STALL', '1 SUSPECT_ZERO', '2 NA/stale'];
          assert.deepEqual(await toneButtons(page), allTones);
          assert.deepEqual(await tierButtons(page), allTiers);
          assert.deepEqual(await alerts(page), allAlerts);
          assert.deepEqual(
            await page
              .locator('.agent-group > header')
              .evaluateAll((all) => all.map((h) => [...h.children].map((c) => c.textContent).join(' '))),
            ['working builder 3', 'working reviewer 1', 'working other 1', 'idle coordinator 1'],
          );

          await press(page, 'Agent tier filters', 'Builder');
          await waitFor('the builder cards', async () => (await cards(page)).length === 3);
          assert.deepEqual(await toneButtons(page), [
            'All states 3',
            'Live/fresh 1',
            'Amber suspect 1',
            'Red critical 1',
            'STALL 1',
            'SUSPECT_ZERO 1',
            'NA/stale 2',
          ]);
          assert.deepEqual(await tierButtons(page), allTiers);
          assert.deepEqual(await alerts(page), allAlerts);
          const builder = page.locator('.roster-filter-bar button', { hasText: /^Builder/ });
          assert.deepEqual([await builder.getAttribute('aria-pressed'), await builder.getAttribute('data-active')], ['true', 'true']);

          await press(page, 'Agent state and tone filters', 'Live/fresh');
          await waitFor('the one live builder', async () => (await cards(page)).length === 1);
          assert.deepEqual(await tierButtons(page), ['All 2', 'Builder 1', 'Reviewer 1', 'Coordinator 0']);
          const live = page.locator('.roster-filter-bar button[data-filter="live_fresh"]');
          assert.equal(await live.getAttribute('data-active'), 'true');

          // The agents' own text stays text.
          const c11 = cardOf(page, 'C11');
          assert.match(await c11.innerText(), /T-1 - <img src=x onerror="window.__injected=1">/);
          assert.equal(await page.locator('.agent-roster-panel img').count(), 0);
          assert.equal(await page.evaluate(() => window.__injected ?? null), null);
          assert.deepEqual(pageErrors, []);
        } finally {
          await close();
        }
      },
    ],
    [
      'a stale, then a dead snapshot stamps every card and shows the caveat; an empty roster invents no roles',
      async () => {
        const { page, close } = await open();
        try {
          await showPanel(page, 'Hangar');
          await waitForText(page.locator('.agent-roster-panel > .section-title > span:last-child'), '6 agents');
          assert.equal(await page.locator('.agent-roster-caveat').count(), 0);
          await listening(page);

          await emit(page, 'qn://snapshot', { ...ROSTER_SNAPSHOT, stale_seconds: 901 });
          const caveat = page.locator('.agent-roster-caveat[role="status"]');
          await waitForText(caveat.locator('strong'), 'stale · as of 15m ago', 'the stale caveat');
          assert.equal(await caveat.getAttribute('data-freshness'), 'stale');
          const stale = await cards(page);
          assert.deepEqual(stale.map(([short, tone, label]) => [short, tone, label]), [
            ['C12', 'red', 'CRITICAL'],
            ['C11', 'amber', 'STALE SNAPSHOT'],
            ['C13', 'amber', 'STALE SNAPSHOT'],
            ['C21', 'amber', 'STALE SNAPSHOT'],
            ['CTO', 'amber', 'STALE SNAPSHOT'],
            ['CEO', 'amber', 'STALE SNAPSHOT'],
          ]);
          assert.ok(stale.every(([, , , reasons]) => reasons.startsWith('snapshot freshness=stale')));

          await emit(page, 'qn://snapshot', { ...ROSTER_SNAPSHOT, manager_alive: false });
          await waitForText(caveat.locator('strong'), 'stale · kernel dead', 'the dead caveat');
          assert.equal(await caveat.getAttribute('data-freshness'), 'dead');
          const dead = (await cards(page)).map(([, tone, label]) => `${tone} ${label}`);
          assert.deepEqual(dead, ['red CRITICAL', ...Array(5).fill('amber KERNEL_DEAD')]);

          await emit(page, 'qn://snapshot', { ...FRESH_SNAPSHOT, agents: { C11: {} } });
          await waitForText(page.locator('.agent-roster-panel > .section-title > span:last-child'), '0 agents');
          assert.equal(squash(await page.locator('.agent-roster-panel .empty-panel').innerText()),
            'No backend roster available snapshot.agents is empty or unavailable; no fake roles are rendered.');
          assert.deepEqual(await toneButtons(page), ['All states 0', 'Live/fresh 0', 'Amber suspect 0', 'Red critical 0', 'STALL 0', 'SUSPECT_ZERO 0', 'NA/stale 0']);
          assert.equal(await page.locator('.agent-card, .agent-alert-strip, .agent-group').count(), 0);
          assert.equal(await drawerTitle(page).textContent(), 'Select an agent');
          assert.match(await page.locator('.agent-drawer').innerText(), /Roster details will appear after a real AgentView is selected\./);
        } finally {
          await close();
        }
      },
    ],
    [
      'the drawer shows the picked card, moves to the first shown card when its card is filtered out, and idles when none is shown',
      async () => {
        const { page, close } = await open();
        try {
          await showPanel(page, 'Hangar');
          const drawer = page.locator('.agent-drawer');
          await waitForText(drawerTitle(page), 'Select an agent', 'the idle drawer');
          assert.equal(await drawer.getAttribute('data-empty'), 'true');

          await cardOf(page, 'C21').locator('.agent-card-main').click();
          await waitForText(drawerTitle(page), 'C21', 'the picked card');
          assert.equal(await drawer.getAttribute('data-tone'), 'live');
          assert.equal(
            squash(await drawer.locator('.agent-drawer-banner').innerText()),
            'LIVE AgentView.liveness=live | fresh <=2h | known provider | snapshot not stale/dead',
          );
          const field = (term) =>
            drawer.locator('dt', { hasText: new RegExp(`^${term}$`) }).evaluate((dt) => dt.nextElementSibling.textContent);
          assert.deepEqual([await field('fallbacks'), await field('task id'), await field('model')], ['kimi -> glm', 'T-C21', 'model: NA']);
          assert.equal(await cardOf(page, 'C21').getAttribute('data-selected'), 'true');

          await press(page, 'Agent tier filters', 'Builder');
          await waitForText(drawerTitle(page), 'C12', 'the first builder');
          assert.equal(await cardOf(page, 'C12').getAttribute('data-selected'), 'true');
          assert.equal(await page.locator('.agent-card[data-selected="true"]').count(), 1);

          await press(page, 'Agent tier filters', 'Coordinator');
          await press(page, 'Agent state and tone filters', 'Live/fresh');
          await waitForText(drawerTitle(page), 'Select an agent', 'the drawer with nothing shown');
          assert.equal(
            squash(await page.locator('.agent-group-stack .empty-panel').innerText()),
            'No agents in this filter Alert counts above still reflect the full real roster.',
          );
          // The selection is gone, not waiting: showing cards again leaves the drawer idle.
          await press(page, 'Agent tier filters', 'All');
          await waitFor('the live cards', async () => (await cards(page)).length === 2);
          assert.equal(await drawerTitle(page).textContent(), 'Select an agent');
        } finally {
          await close();
        }
      },
    ],
    [
      'a copy button writes the command and reads Copied for a while without selecting; a missing clipboard throws nothing',
      async () => {
        const { page, context, close, pageErrors } = await open();
        try {
          await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(productUrl).origin });
          await showPanel(page, 'Hangar');
          const button = cardOf(page, 'C11').locator('.agent-copy-button');
          await waitForText(button, 'Copy command');
          await button.click();
          await waitForText(button, 'Copied', 'the copied mark');
          assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'quarnel logs C11');
          assert.equal(await page.locator('.agent-card[data-selected="true"]').count(), 0);
          assert.equal(await drawerTitle(page).textContent(), 'Select an agent');
          await waitForText(button, 'Copy command', 'the mark after its hold');

          await page.evaluate(() => Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined }));
          await button.click();
          const other = cardOf(page, 'C12').locator('.agent-copy-button');
          await other.click();
          await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
          assert.deepEqual(await page.locator('.agent-copy-button').allInnerTexts().then((t) => [...new Set(t)]), ['Copy command']);
          assert.deepEqual(pageErrors, []);
        } finally {
          await close();
        }
      },
    ],
  ];
}
