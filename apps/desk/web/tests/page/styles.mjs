// The stylesheet: its tokens, the state it styles, its breakpoints and the page's policy.
import assert from 'node:assert/strict';
import { openPage, waitFor } from './harness.mjs';

export default function styleTests({ browser, productUrl, fixtureUrl }) {
  return [
    [
      'the root declares the fifty tokens and every token a rule uses is one of them',
      async () => {
        const { page, close } = await openPage(browser, productUrl);
        try {
          const { declared, used, empty } = await page.evaluate(() => {
            const declared = new Set();
            const used = new Set();
            const walk = (rules) => {
              for (const rule of rules) {
                if (rule.cssRules) walk(rule.cssRules);
                if (!rule.style) continue;
                if (rule.selectorText === ':root') {
                  for (const name of rule.style) if (name.startsWith('--qnb-')) declared.add(name);
                }
                for (const m of rule.style.cssText.matchAll(/var\((--qnb-[a-z0-9-]+)/g)) used.add(m[1]);
              }
            };
            for (const sheet of document.styleSheets) walk(sheet.cssRules);
            const root = getComputedStyle(document.documentElement);
            const empty = [...declared].filter((name) => root.getPropertyValue(name).trim() === '');
            return { declared: [...declared], used: [...used], empty };
          });
          assert.equal(declared.length, 50, declared.join(' '));
          assert.deepEqual(empty, []);
          assert.deepEqual(
            used.filter((name) => !declared.includes(name)),
            [],
            'tokens used but not declared',
          );
        } finally {
          await close();
        }
      },
    ],
    [
      'the views set classes and data attributes only, and the page raises no policy violation',
      async () => {
        const { page, close, consoleErrors, pageErrors } = await openPage(browser, fixtureUrl, {
          answers: { qn_stop_run: { err: 'Command qn_stop_run not found' } },
        });
        try {
          await page.locator('.stop-button').click();
          await page.getByLabel('Type the exact command to confirm').fill('quarnel stop');
          await page.locator('button[data-danger="true"]').click();
          await page.locator('.stop-result').waitFor();
          await page.keyboard.press('Tab');
          const styled = await page.locator('#root [style]').evaluateAll((els) => els.map((el) => el.outerHTML.slice(0, 120)));
          assert.deepEqual(styled, []);
          assert.deepEqual(
            consoleErrors.filter((line) => /Content Security Policy/i.test(line)),
            [],
          );
          assert.deepEqual(pageErrors, []);
        } finally {
          await close();
        }
      },
    ],
    [
      'above 1040 px the shell has two columns; at 1040 px one, with six rail buttons to a line',
      async () => {
        const { page, close } = await openPage(browser, productUrl, { viewport: { width: 1041, height: 820 } });
        const layout = () =>
          page.evaluate(() => {
            const shell = document.querySelector('.app-shell');
            const tops = [...document.querySelectorAll('.nav-item')].map((el) => Math.round(el.getBoundingClientRect().top));
            return {
              columns: getComputedStyle(shell).gridTemplateColumns.split(' ').length,
              rows: [...new Set(tops)].map((top) => tops.filter((t) => t === top).length),
              chordShown: getComputedStyle(document.querySelector('.nav-item kbd')).display !== 'none',
              bodyScrolls: getComputedStyle(document.body).overflowY !== 'hidden',
            };
          });
        try {
          assert.deepEqual(await layout(), { columns: 2, rows: [1, 1, 1, 1, 1, 1, 1], chordShown: true, bodyScrolls: false });
          await page.setViewportSize({ width: 1040, height: 820 });
          await waitFor('the narrow layout', async () => (await layout()).columns === 1);
          assert.deepEqual(await layout(), { columns: 1, rows: [6, 1], chordShown: false, bodyScrolls: true });
          await page.setViewportSize({ width: 720, height: 820 });
          await waitFor('the narrowest layout', async () => (await layout()).rows.length === 3);
          assert.deepEqual((await layout()).rows, [3, 3, 1]);
        } finally {
          await close();
        }
      },
    ],
    [
      "a tier's own tone wins over its badge's source, and every loading placeholder moves",
      async () => {
        const { page, close } = await openPage(browser, productUrl);
        try {
          const AMBER = 'rgb(251, 191, 36)';
          const RED = 'rgb(248, 113, 113)';
          const LIME = 'rgb(163, 230, 53)';
          const SUBTLE = 'rgb(37, 49, 61)';
          const cases = [
            ['authoritative', 'UNRESOLVED', RED],
            ['authoritative', 'RUNTIME_OBSERVED', AMBER],
            ['authoritative', 'DECLARED_ONLY', SUBTLE],
            ['authoritative', 'L2_PASS', LIME],
            ['hint', 'L1_PASS', AMBER],
            ['hint', 'DECLARED_ONLY', SUBTLE],
            ['unresolved', 'UNRESOLVED', RED],
          ];
          const borders = await page.evaluate((all) => {
            const host = document.createElement('div');
            document.body.append(host);
            return all.map(([source, tier]) => {
              const badge = document.createElement('span');
              badge.className = 'tier-badge';
              badge.dataset.source = source;
              badge.dataset.tier = tier;
              host.append(badge);
              return [source, tier, getComputedStyle(badge).borderTopColor];
            });
          }, cases);
          assert.deepEqual(borders, cases);

          const placeholders = await page.evaluate(() => {
            const host = document.createElement('div');
            host.innerHTML =
              '<section class="lane-column skeleton"></section><div class="skeleton"></div><div class="digest-skeleton"></div>' +
              '<div class="event-skeleton"></div><div class="state-skeleton"></div>';
            document.body.append(host);
            return [...host.children].map((el) => {
              const cs = getComputedStyle(el);
              return [el.className, cs.backgroundImage.startsWith('linear-gradient'), cs.backgroundSize, cs.animationName];
            });
          });
          assert.deepEqual(
            placeholders.filter(([, gradient, size, animation]) => !gradient || size !== '240% 100%' || animation !== 'pulse'),
            [],
          );
        } finally {
          await close();
        }
      },
    ],
    [
      'state reaches the look: a disabled run button, the armed key hint, the active rail item, a stale clock',
      async () => {
        const { page, close } = await openPage(browser, productUrl, {
          answers: { qn_snapshot: { ok: { stale_seconds: 5000, manager_alive: true } } },
        });
        const style = (selector, ...props) =>
          page.locator(selector).first().evaluate((el, names) => {
            const cs = getComputedStyle(el);
            return names.map((n) => cs.getPropertyValue(n));
          }, props);
        try {
          await waitFor('the stale clock', async () => (await page.locator('.topbar time').getAttribute('data-stale')) === 'true');
          // #fde68a warning text, dotted amber (#fbbf24) underline 3px below.
          assert.deepEqual(await style('.topbar time', 'color', 'text-decoration-style', 'text-decoration-color', 'text-underline-offset'), [
            'rgb(253, 230, 138)',
            'dotted',
            'rgb(251, 191, 36)',
            '3px',
          ]);
          assert.deepEqual(await style('.nav-item[data-active="true"]', 'box-shadow'), ['rgb(34, 211, 238) 3px 0px 0px 0px inset']);
          assert.deepEqual(await style('.key-hint', 'border-top-color'), ['rgb(37, 49, 61)']);
          await page.keyboard.press('g');
          await waitFor('the armed hint', async () => (await style('.key-hint', 'border-top-color'))[0] === 'rgb(34, 211, 238)');
          await page.locator('.stop-button').click();
          assert.deepEqual(await style('button[data-danger="true"]', 'opacity', 'cursor'), ['0.54', 'not-allowed']);
          assert.deepEqual(await style('.confirm-backdrop', 'position', 'z-index', 'background-color'), [
            'fixed',
            '20',
            'rgba(0, 0, 0, 0.62)',
          ]);
        } finally {
          await close();
        }
      },
    ],
  ];
}
