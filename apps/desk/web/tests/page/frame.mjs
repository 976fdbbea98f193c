// The window frame: rail, leader chords, panel switch and its error boundary, top bar, digest.
import assert from 'node:assert/strict';
import { calls, DIGEST, FRESH_SNAPSHOT, openPage, waitFor, waitForText } from './harness.mjs';

const RAIL = [
  ['Bridge', 'g d', '▣'],
  ['Digest', 'g a', '◷'],
  ['Dock', 'g l', '▤'],
  ['Hangar', 'g r', 'A'],
  ['Events', 'g e', '↯'],
  ['State', 'g s', '◇'],
  ['Terminal', 'g c', '⌁'],
];

async function activeLabel(page) {
  const active = await page.locator('.nav-item[data-active="true"]').allTextContents();
  const eyebrow = await page.locator('.workspace-title .eyebrow').textContent();
  return { active, eyebrow };
}

async function expectPanel(page, label) {
  await waitForText(page.locator('.workspace-title .eyebrow'), `Tessaline · ${label}`, 'the eyebrow');
  const { active } = await activeLabel(page);
  assert.equal(active.length, 1, 'one active rail item');
  assert.match(active[0], new RegExp(label));
}

const keyHint = (page) => page.locator('.key-hint');

export default function frameTests({ browser, productUrl, fixtureUrl }) {
  return [
    [
      'the rail shows the seven panels in order with icon, label, chord and tooltip; Digest is active at start',
      async () => {
        const { page, close } = await openPage(browser, productUrl);
        try {
          const items = page.locator('.nav-rail[aria-label="Main panels"] .nav-item');
          assert.equal(await items.count(), RAIL.length);
          for (const [i, [label, chord, icon]] of RAIL.entries()) {
            const item = items.nth(i);
            assert.equal(await item.getAttribute('title'), `${label} (${chord})`);
            assert.equal(await item.locator('.nav-icon[aria-hidden="true"]').textContent(), icon);
            assert.equal(await item.locator('kbd').textContent(), chord);
          }
          await expectPanel(page, 'Digest');
          await items.nth(0).click();
          await expectPanel(page, 'Bridge');
        } finally {
          await close();
        }
      },
    ],
    [
      'each chord selects its panel; a key off the chords keeps the leader armed; a capital G arms too',
      async () => {
        const { page, close } = await openPage(browser, productUrl);
        try {
          // Start from a panel no chord of the table leads to first.
          for (const [label, chord] of [...RAIL.slice(2), ...RAIL.slice(0, 2)]) {
            await page.keyboard.press('g');
            await waitForText(keyHint(page), 'gleader', 'the armed key hint');
            assert.equal(await keyHint(page).getAttribute('data-active'), 'true');
            await page.keyboard.press(chord.slice(-1));
            await expectPanel(page, label);
            await waitForText(keyHint(page), 'gkeys', 'the key hint after a chord');
          }
          await page.keyboard.press('g');
          await page.keyboard.press('x');
          await page.keyboard.press('s');
          await expectPanel(page, 'State');
          await page.keyboard.press('Shift+G');
          await page.keyboard.press('e');
          await expectPanel(page, 'Events');
          // A letter without the leader does nothing.
          await page.keyboard.press('s');
          await expectPanel(page, 'Events');
        } finally {
          await close();
        }
      },
    ],
    [
      'the leader lapses 1400 ms after the first g, and a second g does not extend it',
      async () => {
        const { page, close } = await openPage(browser, productUrl, { clock: true });
        try {
          // From here on the page's time moves only when the test moves it.
          await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1_000));
          for (const steps of [
            [['g'], 1_400, ['s']],
            [['g'], 1_000, ['g'], 400, ['s']],
          ]) {
            for (const step of steps) {
              if (typeof step === 'number') await page.clock.runFor(step);
              else for (const key of step) await page.keyboard.press(key);
              // The limit starts once the page has armed the leader.
              if (step[0] === 'g') await waitForText(keyHint(page), 'gleader', 'the armed key hint');
            }
            await waitForText(keyHint(page), 'gkeys', 'the lapsed key hint');
            await expectPanel(page, 'Digest');
          }
          await page.keyboard.press('g');
          await waitForText(keyHint(page), 'gleader', 'the armed key hint');
          await page.clock.runFor(1_399);
          await page.keyboard.press('s');
          await expectPanel(page, 'State');
        } finally {
          await close();
        }
      },
    ],
    [
      'keys typed into a text field, the Airlock input included, neither arm the leader nor switch',
      async () => {
        const { page, close } = await openPage(browser, productUrl);
        try {
          const fields = [
            ['the Airlock input', null],
            ['a textarea', '<textarea></textarea>'],
            ['a text input', '<input type="text">'],
            ['a select', '<select><option>s</option></select>'],
            ['editable content', '<div contenteditable="true">x</div>'],
          ];
          for (const [what, markup] of fields) {
            if (markup === null) {
              await page.locator('.stop-button').click();
              await page.locator('.confirm-dialog input').focus();
            } else {
              await page.evaluate((html) => {
                const holder = document.createElement('div');
                holder.innerHTML = html;
                document.body.append(holder);
                holder.firstElementChild.focus();
              }, markup);
            }
            await page.keyboard.press('g');
            await page.keyboard.press('s');
            assert.equal(await keyHint(page).getAttribute('data-active'), 'false', what);
            assert.equal((await activeLabel(page)).eyebrow, 'Tessaline · Digest', what);
            if (markup === null) await page.getByRole('button', { name: 'Cancel' }).click();
            else await page.evaluate(() => document.body.lastElementChild.remove());
          }
          assert.equal(await page.locator('.confirm-dialog input').count(), 0);
        } finally {
          await close();
        }
      },
    ],
    [
      'the panel switch hands each plugged panel its inputs, and mounts the strip and the footer',
      async () => {
        const broken = { error: 'status line cache unreadable' };
        const { page, close } = await openPage(browser, fixtureUrl, { answers: { qn_snapshot: { ok: broken } } });
        const prop = (probe, name) => page.locator(`[data-probe="${probe}"] [data-prop="${name}"]`).textContent();
        try {
          await waitForText(page.locator('[data-probe="footer"]'), 'live', 'the footer given the store status');
          assert.equal(await page.locator('[data-probe="strip"]').textContent(), 'local');
          const digest = JSON.parse(await prop('digest', 'digestState'));
          assert.equal(digest.status, 'live');
          assert.deepEqual(digest.report, DIGEST);
          assert.equal(await prop('digest', 'onRefreshDigest'), 'function');
          const expected = [
            ['Bridge', 'dashboard', { snapshot: broken }],
            ['Dock', 'lanes', { client: 'local', error: broken.error, snapshot: broken, status: 'live' }],
            ['Hangar', 'agents', {}],
            ['Events', 'events', { status: 'live' }],
            ['State', 'state', { client: 'local', snapshot: broken, status: 'live' }],
            ['Terminal', 'terminal', {}],
          ];
          for (const [label, probe, props] of expected) {
            await page.locator('.nav-item', { hasText: label }).click();
            await page.locator(`[data-probe="${probe}"]`).waitFor();
            const names = await page.locator(`[data-probe="${probe}"] [data-prop]`).evaluateAll((ps) =>
              ps.map((p) => p.dataset.prop),
            );
            assert.deepEqual(names, Object.keys(props), `${probe} props`);
            for (const [name, value] of Object.entries(props)) {
              assert.deepEqual(JSON.parse(await prop(probe, name)), value, `${probe}.${name}`);
            }
          }
        } finally {
          await close();
        }
      },
    ],
    [
      'a panel that throws shows "<key> panel crashed" with its message and "Try again"; the rest keeps working',
      async () => {
        const malformed = { ...DIGEST, total: 'many' };
        const { page, close, consoleErrors } = await openPage(browser, fixtureUrl, {
          answers: { qn_digest: { ok: malformed } },
        });
        const crash = page.locator('.main-surface .panel-error[role="alert"]');
        try {
          await waitForText(crash.locator('strong'), 'digest panel crashed', 'the crash line');
          assert.equal(await crash.locator('span').textContent(), 'total is "many", not a number');
          assert.ok(
            consoleErrors.some((line) => line.startsWith('[ErrorBoundary:digest]')),
            `console: ${consoleErrors.join(' | ')}`,
          );
          // The frame outside the panel is untouched.
          assert.equal(await page.locator('.status-pill', { hasText: 'Run' }).locator('strong').textContent(), 'kernel live');
          await page.locator('[data-probe="strip"]').waitFor();
          // Trying again with the same report fails the same way.
          await crash.getByRole('button', { name: 'Try again' }).click();
          await waitForText(crash.locator('strong'), 'digest panel crashed', 'the crash after a retry');
          // Another panel is fine, and coming back mounts the digest afresh.
          await page.keyboard.press('g');
          await page.keyboard.press('d');
          await page.locator('[data-probe="dashboard"]').waitFor();
          assert.equal(await crash.count(), 0);
          await page.keyboard.press('g');
          await page.keyboard.press('a');
          await waitForText(crash.locator('strong'), 'digest panel crashed', 'the crash on return');
          // Once the back end answers well again, "Try again" shows the panel.
          await page.evaluate((good) => {
            window.__standIn.answers.qn_digest = { ok: good };
            window.dispatchEvent(new Event('focus'));
          }, DIGEST);
          await waitFor('the reload on focus', async () => (await calls(page, 'qn_mark_seen')).length === 2);
          await crash.getByRole('button', { name: 'Try again' }).click();
          await waitForText(page.locator('[data-total]'), '12', 'the recovered panel');
        } finally {
          await close();
        }
      },
    ],
    [
      'the digest is read and marked once at start, again on focus or on becoming visible, never twice at once',
      async () => {
        const { page, close } = await openPage(browser, productUrl);
        const sequence = async () =>
          (await calls(page)).map((c) => c.cmd).filter((cmd) => cmd === 'qn_digest' || cmd === 'qn_mark_seen');
        const pairs = (n) => Array.from({ length: n }, () => ['qn_digest', 'qn_mark_seen']).flat();
        try {
          await waitFor('the start-up mark', async () => (await sequence()).length === 2);
          assert.deepEqual(await sequence(), pairs(1));
          await page.evaluate(() => window.dispatchEvent(new Event('focus')));
          await waitFor('the mark on focus', async () => (await sequence()).length === 4);
          await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
          await waitFor('the mark on becoming visible', async () => (await sequence()).length === 6);
          // Focus and visibility arriving together read and mark once.
          await page.evaluate(() => {
            window.dispatchEvent(new Event('focus'));
            document.dispatchEvent(new Event('visibilitychange'));
            window.dispatchEvent(new Event('focus'));
          });
          await waitFor('the mark of the burst', async () => (await sequence()).length >= 8);
          await page.waitForTimeout(200);
          assert.deepEqual(await sequence(), pairs(4));
        } finally {
          await close();
        }
      },
    ],
    [
      'a failed digest read or seen-marking is kept in the digest state as its text',
      async () => {
        const cases = [
          ['both answer', {}, { status: 'live', error: null, markedSeenAt: 1_765_000_000, report: DIGEST }],
          [
            'marking is not found',
            { qn_mark_seen: undefined },
            {
              status: 'live',
              error: 'qn_mark_seen failed after digest read: Command qn_mark_seen not found',
              markedSeenAt: null,
              report: DIGEST,
            },
          ],
          [
            'the digest is not found',
            { qn_digest: undefined, qn_mark_seen: undefined },
            { status: 'error', error: 'Command qn_digest not found', markedSeenAt: null, report: null },
          ],
        ];
        for (const [what, answers, wanted] of cases) {
          const { page, close } = await openPage(browser, fixtureUrl, { answers });
          try {
            const state = await waitFor(what, async () => {
              const text = await page.locator('[data-probe="digest"] [data-prop="digestState"]').textContent();
              const parsed = JSON.parse(text);
              return parsed.status !== 'loading' && parsed.status !== 'idle' && parsed;
            });
            const { loadedAtMs, ...rest } = state;
            assert.deepEqual(rest, wanted, what);
            assert.equal(typeof loadedAtMs, wanted.status === 'live' ? 'number' : 'object', `${what}: loadedAtMs`);
            if (wanted.status === 'error') assert.equal((await calls(page, 'qn_mark_seen')).length, 0, what);
          } finally {
            await close();
          }
        }
      },
    ],
    [
      'the top bar reads the snapshot: workspace, attach, run, health dot and receive clock',
      async () => {
        const cases = [
          [
            'fresh',
            { ok: FRESH_SNAPSHOT },
            ['main', 'local', 'kernel live'],
            ['live', '●', 'file watcher push active'],
            ['false', 'client receive time (poll clock)'],
          ],
          [
            'manager dead',
            { ok: { ...FRESH_SNAPSHOT, manager_alive: false, stale_seconds: 30 } },
            ['main', 'local', 'idle'],
            ['stale', '●', 'manager_alive=false — kernel reported dead'],
            ['true', 'receive clock, not data freshness — snapshot age 30s (manager dead)'],
          ],
          [
            'stale',
            { ok: { ...FRESH_SNAPSHOT, stale_seconds: 901 } },
            ['main', 'local', 'stale'],
            ['stale', '●', 'snapshot stale 901s (> 900s) — kernel may be wedged'],
            ['true', 'receive clock, not data freshness — snapshot age 901s'],
          ],
          [
            'status line failed',
            { ok: { error: 'status line cache unreadable' } },
            ['workspace', 'local', 'idle'],
            ['error', '!', 'status line cache unreadable'],
            ['false', 'client receive time (poll clock)'],
          ],
          [
            'snapshot refused',
            { err: 'Command qn_snapshot not found' },
            ['workspace', 'local', 'idle'],
            ['error', '!', 'Command qn_snapshot not found'],
            ['false', 'client receive time (poll clock)'],
          ],
          [
            'markup in the branch',
            { ok: { ...FRESH_SNAPSHOT, extended: { git: { branch: '<img src=x onerror="window.__ran=1">' } } } },
            ['<img src=x onerror="window.__ran=1">', 'local', 'kernel live'],
            ['live', '●', 'file watcher push active'],
            ['false', 'client receive time (poll clock)'],
          ],
        ];
        for (const [what, answer, pills, dot, clock] of cases) {
          const { page, close } = await openPage(browser, productUrl, { answers: { qn_snapshot: answer } });
          try {
            const dotEl = page.locator('.topbar .health-dot');
            await waitFor(`${what}: the dot`, async () => (await dotEl.getAttribute('data-state')) === dot[0]);
            const values = await page.locator('.topbar .status-pill strong').allTextContents();
            assert.deepEqual(values, pills, `${what}: pills`);
            assert.deepEqual(
              await page.locator('.topbar .status-pill > span').allTextContents(),
              ['Workspace', 'Attach', 'Run'],
            );
            assert.deepEqual(
              [await dotEl.locator('strong').textContent(), await dotEl.locator('span').textContent()],
              [dot[0], dot[1]],
              `${what}: dot`,
            );
            assert.equal(await dotEl.getAttribute('title'), dot[2], `${what}: dot tooltip`);
            const time = page.locator('.topbar time');
            assert.deepEqual([await time.getAttribute('data-stale'), await time.getAttribute('title')], clock, what);
            const shown = await time.textContent();
            if (answer.err) assert.equal(shown, '--:--:--', what);
            else {
              // Hours to seconds in the page's locale, with its day half when the locale has one.
              assert.match(shown, /^\d{1,2}:\d\d:\d\d(\s[AP]M)?$/, what);
              const localeHalf = await page.evaluate(() => /[AP]M/.test(new Date().toLocaleTimeString()));
              assert.equal(/[AP]M/.test(shown), localeHalf, `${what}: the locale's form`);
            }
            assert.equal(await page.locator('.topbar img').count(), 0, `${what}: no markup`);
            assert.equal(await page.evaluate(() => window.__ran), undefined, what);
          } finally {
            await close();
          }
        }
      },
    ],
    [
      'a pushed snapshot reaches the store and the top bar follows it',
      async () => {
        const { page, close } = await openPage(browser, productUrl);
        const run = page.locator('.status-pill', { hasText: 'Run' }).locator('strong');
        const time = page.locator('.topbar time');
        try {
          await waitForText(run, 'kernel live', 'the first snapshot');
          await waitFor('the listens', () => page.evaluate(() => window.__standIn.listening('qn://snapshot') > 0));
          const before = await time.getAttribute('datetime');
          await page.evaluate((snap) => window.__standIn.emit('qn://snapshot', snap), {
            ...FRESH_SNAPSHOT,
            manager_alive: false,
            extended: { git: { branch: 'feature/pushed' } },
          });
          await waitForText(run, 'idle', 'the pushed snapshot');
          assert.equal(
            await page.locator('.status-pill', { hasText: 'Workspace' }).locator('strong').textContent(),
            'feature/pushed',
          );
          assert.notEqual(await time.getAttribute('datetime'), before);
          assert.equal(await page.locator('.health-dot').getAttribute('data-state'), 'stale');
        } finally {
          await close();
        }
      },
    ],
    [
      'work attention: stalled and blocked counts, tone, label, one announcement, and a way to the Dock',
      async () => {
        const stalledLanes = [
          { cards: [{ liveness: 'SUSPECT_STALL', logActivitySec: 4_000 }, { liveness: 'LIVE' }] },
          { cards: [{ liveness: 'SUSPECT_STALL', logActivitySec: 1_200 }] },
        ];
        const { page, close } = await openPage(browser, fixtureUrl, {
          answers: { qn_snapshot: { ok: { ...FRESH_SNAPSHOT, test_lanes: stalledLanes } } },
        });
        const chip = page.locator('.work-anomaly-chip');
        const region = page.locator('.topbar .sr-only[role="status"][aria-live="polite"]');
        const push = (snapshot) => page.evaluate((s) => window.__standIn.emit('qn://snapshot', s), snapshot);
        try {
          await waitForText(chip, '2 stalled · oldest 1h6m', 'the stalled chip');
          assert.equal(await chip.getAttribute('data-tone'), 'warning');
          assert.equal(
            await chip.getAttribute('aria-label'),
            'Work attention: 2 stalled, oldest stuck 1 hour 6 minutes. Activate to view Lanes.',
          );
          assert.equal(await chip.getAttribute('title'), await chip.getAttribute('aria-label'));
          await waitForText(region, 'Work attention: 2 stalled.', 'the announcement');
          await waitFor('the listens', () => page.evaluate(() => window.__standIn.listening('qn://snapshot') > 0));

          await push({
            ...FRESH_SNAPSHOT,
            stale_seconds: 901,
            queue: { ...FRESH_SNAPSHOT.queue, blocked_total: 1 },
            test_lanes: stalledLanes,
          });
          await waitForText(chip, '2 stalled · 1 blocked · oldest 1h6m · (stale window)', 'the blocked chip');
          assert.equal(await chip.getAttribute('data-tone'), 'error');
          assert.equal(
            await chip.getAttribute('aria-label'),
            'Work attention: 2 stalled, 1 blocked, oldest stuck 1 hour 6 minutes. Activate to view Lanes.' +
              ' These counts are from a stale snapshot and may be out of date.',
          );
          assert.equal(await region.textContent(), 'Work attention: 2 stalled.', 'no new announcement');

          await push({ ...FRESH_SNAPSHOT, queue: { ...FRESH_SNAPSHOT.queue, blocked_total: 3 } });
          await waitForText(chip, '3 blocked', 'the chip without stalls');
          await chip.click();
          await expectPanel(page, 'Dock');

          await push(FRESH_SNAPSHOT);
          await waitFor('the chip to go', async () => (await chip.count()) === 0);
          await waitForText(region, '', 'the cleared announcement');
          await push({ ...FRESH_SNAPSHOT, queue: { ...FRESH_SNAPSHOT.queue, blocked_total: 2 } });
          await waitForText(region, 'Work attention: 2 blocked.', 'the next announcement');
        } finally {
          await close();
        }
      },
    ],
  ];
}
