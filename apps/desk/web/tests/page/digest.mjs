// The Digest on the shipped page: the headline the digest report earns, the panel's loading,
// failure and first-run cases, its tiles and watermark, and its two buttons.
import assert from 'node:assert/strict';
import { RUN_SNAPSHOT } from './dock.mjs';
import { calls, DIGEST, FRESH_SNAPSHOT, openPage, waitFor, waitForText } from './harness.mjs';

const CAVEAT = 'manager is dead — calm reflects a stale scan window, not a healthy kernel.';

const report = (byKind, extra = {}) => ({ ...DIGEST, by_kind: byKind, top_kinds: [], ...extra });

const headlineOf = (page) =>
  page.locator('.digest-headline').evaluate((el) => [el.dataset.tone, ...[...el.children].map((c) => c.textContent)]);

// Answers the next digest read with the given report and presses a button of the panel.
async function reload(page, answer, button = 'Refresh') {
  await page.evaluate((a) => {
    window.__standIn.answers.qn_digest = a;
  }, answer);
  const before = (await calls(page, 'qn_digest')).length;
  await page.locator('.digest-actions button', { hasText: button }).click();
  await waitFor('the digest read', async () => (await calls(page, 'qn_digest')).length > before);
}

const tiles = (page) =>
  page.locator('.digest-metric').evaluateAll((els) => els.map((el) => [el.dataset.tone, ...[...el.children].map((c) => c.textContent)]));

const watermark = (page) =>
  page.locator('.digest-watermark').evaluate((dl) => Object.fromEntries([...dl.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));

const topKinds = (page) => page.locator('.digest-kind-list li').allInnerTexts();

export default function digestTests({ browser, productUrl }) {
  return [
    [
      'each rule of the headline shows in its order of precedence, refreshed without marking seen',
      async () => {
        const { page, close, pageErrors } = await openPage(browser, productUrl);
        const rows = [
          [
            'a stall kind over blocked, truth split and anomalies',
            report({ agent_stall_notice: 1, fix_blocked: 2, task_closed: 3, patrol_alert: 4 }),
            ['warning', 'Stall attention', '1 window stall/stuck signals; 0 current lane stalls.'],
          ],
          [
            'blocked work over the truth split',
            report({ completion_gate_failed: 1200, task_closed: 3 }),
            ['warning', 'Blocked work', '1,200 blocked/gate-failed signals in the AFK window.'],
          ],
          [
            'the truth split',
            report({ dual_review_verdict_2: 2, task_closed: 3 }),
            ['warning', 'Truth split', '2 review verdict signals; 3 done? unverified completion signals.'],
          ],
          [
            'anomalies and tier movements',
            report({ agent_spawn_blocked: 2, tier_promoted: 1, FIX_BLOCKED: 9 }),
            ['warning', 'Review needed', '2 anomaly signals; 1 tier/gate movements.'],
          ],
          [
            'a quiet window',
            report({ DUAL_REVIEW_VERDICT: 4, task_claimed: 6 }),
            ['neutral', 'Quiet window', '4 review verdict signals, 6 in flight, no loud anomaly signals.'],
          ],
          [
            'a first run whatever it counts',
            report({ fix_blocked: 5 }, { first_run: true }),
            ['neutral', 'First run', 'No prior last_seen watermark; digest will begin accumulating after this focus.'],
          ],
        ];
        try {
          await page.locator('.digest-headline').waitFor();
          const marks = (await calls(page, 'qn_mark_seen')).length;
          for (const [what, answer, expected] of rows) {
            await reload(page, { ok: answer });
            await waitFor(what, async () => (await headlineOf(page))[1] === expected[1]);
            assert.deepEqual(await headlineOf(page), expected, what);
          }
          assert.equal((await calls(page, 'qn_mark_seen')).length, marks, 'Refresh never marks the digest seen');
          await reload(page, { ok: report({}) }, 'Mark seen');
          await waitFor('the seen-marking', async () => (await calls(page, 'qn_mark_seen')).length === marks + 1);
          assert.deepEqual(pageErrors, []);
        } finally {
          await close();
        }
      },
    ],
    [
      'a stalled lane card raises stall attention; with the manager dead a calm window warns with the caveat',
      async () => {
        const quiet = { ok: report({ task_claimed: 1 }) };
        const cases = [
          [RUN_SNAPSHOT, ['warning', 'Stall attention', '0 window stall/stuck signals; 1 current lane stalls.'], 'the lane stall'],
          [{ ...FRESH_SNAPSHOT, manager_alive: false }, ['warning', 'Quiet window', `0 review verdict signals, 1 in flight, no loud anomaly signals. ${CAVEAT}`], 'the caveat'],
        ];
        for (const [snapshot, expected, what] of cases) {
          const { page, close } = await openPage(browser, productUrl, { answers: { qn_snapshot: { ok: snapshot }, qn_digest: quiet } });
          try {
            await waitFor(what, async () => (await headlineOf(page).catch(() => []))[1] === expected[1]);
            assert.deepEqual(await headlineOf(page), expected, what);
            const current = (await tiles(page)).find((tile) => tile[1] === 'Current stalls');
            assert.equal(current[2], what === 'the lane stall' ? '1' : '0');
          } finally {
            await close();
          }
        }
      },
    ],
    [
      'the report fills the head, the truth split, the six tiles, the top kinds and the watermark',
      async () => {
        const cost = { cost_30m_usd: 0.5, cost_8h_usd: 12.3456, by_provider_30m: {}, by_provider_8h: {}, aggregate_health: 'ok', suspect_tasks: [] };
        const full = report(
          { task_finalized_review: 3, task_closed: 2, fix_blocked: 1, task_claimed: 4, gate_failed: 1 },
          { total: 5, errors: 5, top_kinds: [{ kind: '', n: 4 }, { kind: 'gone', n: 0 }, { kind: 'task_claimed', n: 4 }] },
        );
        const { page, close } = await openPage(browser, productUrl, {
          answers: { qn_snapshot: { ok: { ...FRESH_SNAPSHOT, cost } }, qn_digest: { ok: full }, qn_mark_seen: { ok: 0 } },
        });
        const local = (s) => page.evaluate((t) => new Date(t * 1000).toLocaleString(), s);
        try {
          await page.locator('.digest-headline').waitFor();
          const window = `${await local(DIGEST.last_seen_ts)} → ${await local(DIGEST.now_ts)}`;
          assert.equal(await page.locator('.digest-head .section-title').innerText(), `Since You Were Away\n${window}`);
          assert.deepEqual(await page.locator('.digest-truth-row').getAttribute('aria-label'), 'Truth split');
          assert.deepEqual(await page.locator('.digest-truth-row > *').allInnerTexts(), [
            'Task delta truth\n3 review verdict signals + 2 done?(unverified)\nscan_window only returns kind counts; verdict signal count is not a PASS/done claim.',
            'Blocked / flying\n1 blocked / 4 in flight\nClose/completion events outside the verdict set stay unverified.',
          ]);
          await waitFor('the cost block', async () => (await tiles(page))[1][2] === '$12.35 current 8h');
          assert.deepEqual(await tiles(page), [
            ['danger', 'Window events', '5', '5 parser/error signals'],
            ['neutral', 'Window burn', '$12.35 current 8h', 'snapshot.cost context, not legacy extended cost'],
            ['warning', 'Anomalies', '1', 'explicit anomaly/error event kinds'],
            ['warning', 'Tier/gate', '1', 'tier/gate event-kind movement hints'],
            ['neutral', 'Stalls', '0', '§6.6 window stall/stuck/timeout signals'],
            ['neutral', 'Current stalls', '0', 'current Lanes liveness, not AFK window'],
          ]);
          assert.deepEqual(await topKinds(page), ['? 4', 'task_claimed 4']);
          const seen = await watermark(page);
          // Hours to seconds in the same locale form as the dates beside it.
          assert.match(seen.loaded, /^\d{1,2}:\d\d:\d\d(\s[AP]M)?$/);
          assert.equal(/[AP]M/.test(seen.loaded), /[AP]M/.test(seen.now), `"${seen.loaded}" beside "${seen.now}"`);
          assert.deepEqual({ ...seen, loaded: 'hh:mm:ss' }, {
            last_seen: await local(DIGEST.last_seen_ts),
            now: await local(DIGEST.now_ts),
            loaded: 'hh:mm:ss',
            marked: 'not marked this focus',
            first_run: 'no',
            source: 'scan_window',
          });
          assert.equal(await page.locator('.digest-panel .empty-panel').count(), 0);

          // Without its own list the top kinds are ranked from by_kind; without any, a notice.
          await page.evaluate(() => {
            window.__standIn.answers.qn_mark_seen = { ok: 1_765_000_100 };
          });
          await reload(page, { ok: report({ beta: 2, alpha: 2, zero: 0, big: 9 }, { last_seen_ts: null, since_ts: DIGEST.now_ts }) }, 'Mark seen');
          await waitFor('the ranked kinds', async () => (await topKinds(page)).length === 3);
          assert.deepEqual(await topKinds(page), ['big 9', 'alpha 2', 'beta 2']);
          await waitFor('the mark', async () => (await watermark(page)).marked === (await local(1_765_000_100)));
          assert.equal((await watermark(page)).last_seen, await local(DIGEST.now_ts));
          await reload(page, { ok: report({}, { top_kinds: [{ kind: 'none', n: 0 }] }) });
          await waitForText(page.locator('.digest-lower-grid .empty-panel'), 'No event kinds in this window.', 'the empty kinds');
        } finally {
          await close();
        }
      },
    ],
    [
      'a first run shows its notice and window label; a report without a cost block says the burn is unavailable',
      async () => {
        const { page, close } = await openPage(browser, productUrl, {
          answers: { qn_digest: { ok: report({}, { first_run: true, total: 0, errors: 0 }) } },
        });
        try {
          await page.locator('.digest-headline').waitFor();
          assert.equal(await page.locator('.digest-head .section-title > span').textContent(), 'first_run · no prior last_seen');
          assert.equal(
            await page.locator('.digest-panel > .empty-panel').innerText(),
            'First run: no prior last_seen watermark.\nThe first digest cannot reconstruct earlier seen/unseen state; foreground focus marks the current point after this read.',
          );
          assert.equal((await watermark(page)).first_run, 'yes');
          assert.deepEqual((await tiles(page))[0], ['neutral', 'Window events', '0', '0 parser/error signals']);
          assert.deepEqual((await tiles(page))[1], ['warning', 'Window burn', 'cost unavailable', 'snapshot.cost context, not legacy extended cost']);
        } finally {
          await close();
        }
      },
    ],
    [
      'the panel waits with placeholders, fails with the text, keeps the last report on a failed reload, warns on a failed mark',
      async () => {
        const { page, close } = await openPage(browser, productUrl, { answers: { qn_digest: { hold: true } } });
        const title = page.locator('.digest-panel .section-title > span');
        const notice = (cls) => page.locator(`.digest-panel .${cls}`).innerText();
        const buttons = () => page.locator('.digest-actions button').evaluateAll((bs) => bs.map((b) => [b.textContent, b.disabled]));
        try {
          await waitForText(title, 'reading scan_window...', 'the loading detail');
          assert.equal(await page.locator('.digest-grid .digest-skeleton').count(), 6);
          await page.evaluate(() => window.__standIn.release('qn_digest', { err: 'scan_window exploded' }));
          await waitForText(title, 'digest unavailable', 'the failure detail');
          assert.equal(await notice('panel-error'), "Couldn't read qn_digest.\nscan_window exploded");

          // Without a report there is nothing to refresh; coming back to the window reads again.
          await page.evaluate((r) => {
            window.__standIn.answers.qn_digest = { ok: r };
            window.dispatchEvent(new Event('focus'));
          }, report({ task_claimed: 2 }));
          // A reload is held: the report stays, the buttons wait.
          await waitFor('the report', async () => (await page.locator('.digest-headline').count()) === 1);
          await reload(page, { hold: true });
          await waitFor('disabled buttons', async () => (await buttons()).every(([, disabled]) => disabled));
          assert.deepEqual(await buttons(), [['Refresh', true], ['Mark seen', true]]);
          assert.equal((await headlineOf(page))[1], 'Quiet window');
          await page.evaluate(() => window.__standIn.release('qn_digest', { err: 'bus unreadable' }));
          await waitFor('the warning', async () => (await page.locator('.panel-warning').count()) === 1);
          assert.equal(await notice('panel-warning'), 'Showing last successful digest.\nbus unreadable');
          assert.equal((await headlineOf(page))[1], 'Quiet window');
          assert.deepEqual(await buttons(), [['Refresh', false], ['Mark seen', false]]);

          await page.evaluate(() => {
            window.__standIn.answers.qn_mark_seen = { err: 'rename watermark failed' };
          });
          await reload(page, { ok: report({ fix_blocked: 1 }) }, 'Mark seen');
          await waitFor('the blocked headline', async () => (await headlineOf(page))[1] === 'Blocked work');
          await waitFor('the mark warning', async () => /^Digest warning\./.test(await notice('panel-warning')));
          assert.equal(await notice('panel-warning'), 'Digest warning.\nqn_mark_seen failed after digest read: rename watermark failed');

          // A read that answers nothing usable is no payload, not a crash.
          const fresh = await openPage(browser, productUrl, { answers: { qn_digest: { ok: null } } });
          try {
            await waitForText(fresh.page.locator('.digest-panel .panel-error'), "Couldn't read qn_digest.no digest payload returned", 'no payload');
          } finally {
            await fresh.close();
          }
        } finally {
          await close();
        }
      },
    ],
  ];
}
