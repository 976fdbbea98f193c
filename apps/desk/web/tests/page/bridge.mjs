// The Bridge panel on the shipped page: tiles and pills from the snapshot, the stale stamp.
import assert from 'node:assert/strict';
import { FRESH_SNAPSHOT, openPage, waitFor, waitForText } from './harness.mjs';
import { emit, showPanel } from './dock.mjs';

const BUSY = {
  ...FRESH_SNAPSHOT,
  header: { done: 12_345, total: 1_048_576, active: 7, pct: 66.5 },
  queue: { qr_pending: 2_500, qr_clarify: 0, blocked_total: 31, fix_active: 4 },
};

const BUSY_TILES = ['12,345', '1,048,576', '7', '67%'];
const BUSY_PILLS = ['2,500', '0', '31', '4'];
const NOTHING = ['-', '-', '-', '-'];

async function bridgeOf(page) {
  const panel = page.locator('.panel.dashboard-panel');
  const stamp = panel.locator('.panel-stale-stamp');
  return {
    heading: [
      await panel.locator('.section-title h2').textContent(),
      await panel.locator('.section-title > span').textContent(),
    ],
    stale: await panel.getAttribute('data-stale'),
    stamp:
      (await stamp.count()) === 0
        ? null
        : [await stamp.getAttribute('role'), await stamp.getAttribute('title'), await stamp.textContent()],
    tileLabels: await panel
      .locator('.summary-grid[aria-label="Snapshot summary"] .summary-tile > span')
      .allTextContents(),
    tiles: await panel.locator('.summary-grid .summary-tile > strong').allTextContents(),
    pillLabels: await panel.locator('.queue-strip .summary-pill > span').allTextContents(),
    pills: await panel.locator('.queue-strip .summary-pill > strong').allTextContents(),
  };
}

const STAMP_TIP = 'numbers are from a stale snapshot — not live';

export default function bridgeTests({ browser, productUrl }) {
  return [
    [
      'the Bridge shows the snapshot: grouped counts, a rounded percentage, a stamp only when stale or dead',
      async () => {
        const busy = (changes) => ({ ok: { ...BUSY, ...changes } });
        const cases = [
          ['busy and fresh', busy({}), null, BUSY_TILES, BUSY_PILLS],
          ['900 s old', busy({ stale_seconds: 900 }), null, BUSY_TILES, BUSY_PILLS],
          ['901 s old', busy({ stale_seconds: 901 }), 'stale · as of 15m ago', BUSY_TILES, BUSY_PILLS],
          ['two hours old', busy({ stale_seconds: 7_200 }), 'stale · as of 2h ago', BUSY_TILES, BUSY_PILLS],
          [
            'a dead manager',
            busy({ stale_seconds: 2, manager_alive: false }),
            'stale · kernel dead',
            BUSY_TILES,
            BUSY_PILLS,
          ],
          ['only a status-line failure', { ok: { error: 'status line cache unreadable' } }, null, NOTHING, NOTHING],
          [
            'mistyped counters',
            busy({ header: { done: '12', total: null, active: true, pct: '66.5' }, queue: 'none' }),
            null,
            NOTHING,
            NOTHING,
          ],
          ['no snapshot yet', { hold: true }, null, NOTHING, NOTHING],
        ];
        for (const [what, answer, stamp, tiles, pills] of cases) {
          const { page, close } = await openPage(browser, productUrl, { answers: { qn_snapshot: answer } });
          try {
            await showPanel(page, 'Bridge');
            if (!answer.hold) {
              const clock = page.locator('.topbar time');
              await waitFor(`${what}: the snapshot`, async () => (await clock.textContent()) !== '--:--:--');
            }
            assert.deepEqual(
              await bridgeOf(page),
              {
                heading: ['Dashboard', 'snapshot summary'],
                stale: stamp === null ? 'false' : 'true',
                stamp: stamp === null ? null : ['status', STAMP_TIP, stamp],
                tileLabels: ['Done', 'Total', 'Active', 'Progress'],
                tiles,
                pillLabels: ['Pending', 'Clarify', 'Blocked', 'Fix'],
                pills,
              },
              what,
            );
          } finally {
            await close();
          }
        }
      },
    ],
    [
      'the Bridge follows a pushed snapshot, stamp included',
      async () => {
        const { page, close } = await openPage(browser, productUrl, { answers: { qn_snapshot: { ok: BUSY } } });
        try {
          await showPanel(page, 'Bridge');
          const done = page.locator('.dashboard-panel .summary-tile > strong').first();
          await waitForText(done, '12,345', 'the first snapshot');
          await waitFor('the listens', () => page.evaluate(() => window.__standIn.listening('qn://snapshot') > 0));
          const stamp = page.locator('.dashboard-panel .panel-stale-stamp');
          const older = { ...BUSY, stale_seconds: 3_600, header: { ...BUSY.header, done: 12_346 } };
          await emit(page, 'qn://snapshot', older);
          await waitForText(done, '12,346', 'the pushed snapshot');
          assert.equal(await stamp.textContent(), 'stale · as of 1h ago');
          await emit(page, 'qn://snapshot', BUSY);
          await waitFor('the stamp to go', async () => (await stamp.count()) === 0);
          assert.equal(await page.locator('.dashboard-panel').getAttribute('data-stale'), 'false');
        } finally {
          await close();
        }
      },
    ],
  ];
}
