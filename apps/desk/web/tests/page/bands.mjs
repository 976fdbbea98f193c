// The two bands under the main surface on the shipped page: the backend-health strip and the
// cost footer.
import assert from 'node:assert/strict';
import { calls, FRESH_SNAPSHOT, openPage, waitFor, waitForText } from './harness.mjs';

const healthRow = (backend, state, extra = {}) => ({
  backend,
  state,
  detail: state === 'healthy' ? 'OK' : `${state} detail`,
  source: 'api-probe',
  probed: true,
  ...extra,
});

// Six healthy backends, kimi known only from its token activity.
const SIX_HEALTHY = {
  backends: [
    healthRow('claude', 'healthy'),
    healthRow('codex', 'healthy'),
    healthRow('minimax', 'healthy'),
    healthRow('glm', 'healthy'),
    healthRow('kimi', 'healthy', { detail: 'recent token activity in last 8h', source: 'activity', probed: false }),
    healthRow('deepseek', 'healthy'),
  ],
  probeError: null,
};

const ONE_DEGRADED = {
  backends: [healthRow('claude', 'healthy'), healthRow('codex', 'degraded', { detail: 'DEGRADED: slow' })],
  probeError: null,
};

const strip = (page) => page.locator('.app-shell > section.backend-health');
const retry = (page) => strip(page).locator('button.backend-health-retry');
const release = (page, cmd, answer) => page.evaluate(([c, a]) => window.__standIn.release(c, a), [cmd, answer]);
const setAnswer = (page, cmd, answer) => page.evaluate(([c, a]) => (window.__standIn.answers[c] = a), [cmd, answer]);

async function stripOf(page) {
  const s = strip(page);
  return {
    loud: await s.getAttribute('data-loud'),
    notes: await s.locator('.backend-health-note').allTextContents(),
    retry: (await retry(page).count()) === 0 ? null : [await retry(page).textContent(), await retry(page).isDisabled()],
  };
}

async function chipsOf(page) {
  return page.locator('.backend-health-list > li.backend-chip').evaluateAll((chips) =>
    chips.map((chip) => ({
      state: chip.dataset.state,
      glyph: chip.querySelector('.backend-glyph[aria-hidden="true"]')?.textContent ?? null,
      name: chip.querySelector('.backend-name').textContent,
      word: chip.querySelector('.backend-word')?.textContent ?? null,
      spoken: chip.querySelector('.sr-only').textContent,
      title: chip.title,
    })),
  );
}

const summaryOf = async (page) => {
  const summary = strip(page).locator('.backend-health-summary');
  return [await summary.textContent(), await summary.getAttribute('data-unprobed')];
};

async function expectStrip(page, what, wanted) {
  await waitFor(what, async () => JSON.stringify(await stripOf(page)) === JSON.stringify(wanted)).catch(async () => {
    assert.deepEqual(await stripOf(page), wanted, what);
  });
}

// A cost block as the back end writes it, with a daily cap of $10 in the header.
const COST = {
  cost_30m_usd: 0.25,
  cost_8h_usd: 1.5,
  by_provider_30m: {},
  by_provider_8h: {
    claude: { input_tokens: 120_000, output_tokens: 3_456, cost_usd: 0.3, source: 'live' },
    codex: { input_tokens: 0, output_tokens: 0, cost_usd: 0, source: 'not_tracked' },
    kimi: { input_tokens: 1_000_000, output_tokens: 250_000, cost_usd: 0.5, source: 'live' },
  },
  aggregate_health: 'ok',
  suspect_tasks: [],
};
export const COSTED = { ...FRESH_SNAPSHOT, header: { ...FRESH_SNAPSHOT.header, bto: 10 }, cost: COST };

const footer = (page) => page.locator('.app-shell > footer.cost-panel');
const waitForHealth = (page, what, health) =>
  waitFor(what, async () => (await footer(page).getAttribute('data-health')) === health);
const OK_ROW = {
  health: 'ok',
  stale: 'false',
  label: 'OK',
  text: 'live provider cost is tracked in the current 8h window',
};

async function metersOf(page) {
  return footer(page)
    .locator('.cost-budget-stack[aria-label="Cost budget bars"] .cost-budget-meter')
    .evaluateAll((meters) =>
      meters.map((m) => {
        const track = m.querySelector('.cost-budget-track');
        const bar = track.firstElementChild;
        return {
          missingCap: m.dataset.missingCap,
          label: m.firstElementChild.querySelector('span').textContent,
          value: m.firstElementChild.querySelector('strong').textContent,
          track: track.getAttribute('aria-label'),
          // The bar's length as set, in percent; the stylesheet draws at least a sliver of it.
          bar: Math.round(Number.parseFloat(bar.style.width) * 10) / 10,
          shown: bar.getBoundingClientRect().width > 0 && track.getBoundingClientRect().width >= 48,
          cap: m.lastElementChild.textContent,
        };
      }),
    );
}

async function tickerOf(page) {
  return footer(page).locator('.cost-ticker').evaluateAll((tickers) =>
    tickers.map((t) => [
      t.getAttribute('aria-label'),
      ...[...t.children].map((c) => `${c.tagName.toLowerCase()}:${c.textContent}`),
    ]),
  );
}

const providerChipsOf = (page) =>
  footer(page)
    .locator('.provider-strip[aria-label="Per-provider cost strip"] .provider-cost-chip')
    .evaluateAll((chips) => chips.map((c) => [c.dataset.source, ...[...c.children].map((x) => x.textContent)]));

async function anomalyOf(page) {
  const row = footer(page).locator('.cost-anomaly-row');
  return {
    health: await row.getAttribute('data-health'),
    stale: await row.getAttribute('data-stale'),
    label: (await row.locator('strong').count()) === 0 ? null : await row.locator('strong').textContent(),
    text: (await row.locator('span').count()) === 0 ? null : await row.locator('span').textContent(),
  };
}

export default function bandsTests({ browser, productUrl }) {
  const openWithHealth = (answer) => openPage(browser, productUrl, { answers: { qn_backend_health: answer } });
  return [
    [
      'the strip probes, then shows six chips; one healthy by activity only is counted as unprobed',
      async () => {
        const { page, close } = await openPage(browser, productUrl, { answers: { qn_backend_health: { hold: true } } });
        try {
          assert.equal(await strip(page).getAttribute('role'), 'status');
          assert.equal(await strip(page).getAttribute('aria-live'), 'polite');
          assert.equal(await strip(page).locator('.backend-health-label').textContent(), 'backends');
          await expectStrip(page, 'probing', { loud: 'false', notes: ['Probing backends…'], retry: null });
          await release(page, 'qn_backend_health', { ok: SIX_HEALTHY });
          await strip(page).locator('.backend-health-list').waitFor();
          const chips = await chipsOf(page);
          assert.deepEqual(
            chips.map((c) => [c.state, c.glyph, c.name, c.word, c.spoken]),
            SIX_HEALTHY.backends.map(({ backend }) => ['healthy', '●', backend, null, ' healthy']),
          );
          assert.deepEqual(
            chips.map((c) => c.title),
            [
              'claude: healthy — OK (live probe)',
              'codex: healthy — OK (live probe)',
              'minimax: healthy — OK (live probe)',
              'glm: healthy — OK (live probe)',
              'kimi: healthy — recent token activity in last 8h (activity)',
              'deepseek: healthy — OK (live probe)',
            ],
          );
          assert.deepEqual(await summaryOf(page), ['all healthy (1 by policy/activity — unprobed)', 'true']);
          await expectStrip(page, 'six healthy', { loud: 'false', notes: [], retry: null });
          assert.equal((await calls(page, 'qn_backend_health')).length, 1);
          assert.deepEqual((await calls(page, 'qn_backend_health'))[0].args, {});
        } finally {
          await close();
        }
      },
    ],
    [
      'the strip names every state with its glyph; a loud strip shows every word and a retry',
      async () => {
        const cases = [
          [
            'one of each state',
            {
              backends: [
                healthRow('claude', 'healthy'),
                healthRow('codex', 'degraded'),
                healthRow('minimax', 'unreachable'),
                healthRow('glm', 'unknown', { source: 'none', probed: false, detail: '' }),
                healthRow('deepseek', 'disabled_by_policy', { source: 'policy', probed: false }),
              ],
              probeError: null,
            },
            [
              ['healthy', '●', 'healthy'],
              ['degraded', '◐', 'degraded'],
              ['unreachable', '○', 'unreachable'],
              ['unknown', '◌', 'unknown'],
              ['disabled_by_policy', '⊘', 'disabled'],
            ],
            ['3 need attention', 'false'],
            [],
          ],
          [
            'a quiet strip with a disabled backend',
            {
              backends: [
                healthRow('claude', 'healthy'),
                healthRow('deepseek', 'disabled_by_policy', { probed: false }),
              ],
              probeError: null,
            },
            [
              ['healthy', '●', null],
              ['disabled_by_policy', '⊘', 'disabled'],
            ],
            ['all healthy', 'false'],
            null,
          ],
          [
            'one degraded backend',
            ONE_DEGRADED,
            [
              ['healthy', '●', 'healthy'],
              ['degraded', '◐', 'degraded'],
            ],
            ['1 needs attention', 'false'],
            [],
          ],
          [
            'a failed probe with every row healthy',
            {
              backends: [healthRow('claude', 'healthy', { source: 'activity', probed: false })],
              probeError: 'probe-api-keys exited 3: no keys',
            },
            [['healthy', '●', 'healthy']],
            ['0 need attention', 'false'],
            ['live probe unavailable — policy/activity only'],
          ],
        ];
        for (const [what, answer, chips, summary, notes] of cases) {
          const { page, close } = await openWithHealth({ ok: answer });
          try {
            await strip(page).locator('.backend-health-list').waitFor();
            assert.deepEqual((await chipsOf(page)).map((c) => [c.state, c.glyph, c.word]), chips, what);
            assert.deepEqual(await summaryOf(page), summary, what);
            const loud = notes !== null;
            const retried = loud ? ['retry probe', false] : null;
            await expectStrip(page, what, { loud: String(loud), notes: notes ?? [], retry: retried });
            if (answer.probeError) {
              const note = strip(page).locator('.backend-health-note');
              assert.equal(await note.getAttribute('title'), answer.probeError, what);
            }
          } finally {
            await close();
          }
        }
      },
    ],
    [
      'a refused first read is loud with its reason and a retry that probes again',
      async () => {
        const { page, close } = await openPage(browser, productUrl);
        try {
          await expectStrip(page, 'the refusal', {
            loud: 'true',
            notes: ["Couldn't read backend health: Command qn_backend_health not found"],
            retry: ['retry', false],
          });
          await setAnswer(page, 'qn_backend_health', { hold: true });
          await retry(page).click();
          await expectStrip(page, 'probing again', { loud: 'false', notes: ['Probing backends…'], retry: null });
          await release(page, 'qn_backend_health', { ok: SIX_HEALTHY });
          await strip(page).locator('.backend-health-list').waitFor();
          assert.equal((await chipsOf(page)).length, 6);
          assert.equal((await calls(page, 'qn_backend_health')).length, 2);
        } finally {
          await close();
        }
      },
    ],
    [
      'an empty roster offers a retry probe that reads "probing…" and is disabled while it runs',
      async () => {
        const { page, close } = await openPage(browser, productUrl, {
          answers: { qn_backend_health: { ok: { backends: [], probeError: null } } },
        });
        try {
          const empty = (retried) => ({ loud: 'false', notes: ['No backend roster reported.'], retry: retried });
          await expectStrip(page, 'the empty roster', empty(['retry probe', false]));
          await setAnswer(page, 'qn_backend_health', { hold: true });
          await retry(page).click();
          await expectStrip(page, 'the retry running', empty(['probing…', true]));
          await release(page, 'qn_backend_health', { ok: { probeError: null } });
          await expectStrip(page, 'no list at all', empty(['retry probe', false]));
        } finally {
          await close();
        }
      },
    ],
    [
      'a failed retry keeps the chips and shows no error text',
      async () => {
        const { page, close } = await openWithHealth({ ok: ONE_DEGRADED });
        try {
          await strip(page).locator('.backend-health-list').waitFor();
          const before = await chipsOf(page);
          await setAnswer(page, 'qn_backend_health', { hold: true });
          await retry(page).click();
          await expectStrip(page, 'the retry running', { loud: 'true', notes: [], retry: ['probing…', true] });
          assert.deepEqual(await chipsOf(page), before, 'the chips while probing');
          await release(page, 'qn_backend_health', { err: 'probe-api-keys spawn failed: gone' });
          await expectStrip(page, 'after the failed retry', { loud: 'true', notes: [], retry: ['retry probe', false] });
          assert.deepEqual(await chipsOf(page), before, 'the chips after the failure');
          assert.equal(await strip(page).textContent().then((t) => t.includes('gone')), false);
        } finally {
          await close();
        }
      },
    ],
    [
      'the strip survives any answer: not JSON, not an object, rows of the wrong shape, markup in a name',
      async () => {
        const cases = [
          ['not JSON', { text: '{"backends": [' }, { loud: 'true', retry: ['retry', false] }, 0],
          ['a number', { ok: 42 }, { loud: 'false', retry: ['retry probe', false] }, 0],
          [
            'rows of the wrong shape',
            { ok: { backends: [null, 7, 'claude', { state: 9 }, { backend: '<b>x</b>', state: 'weird' }] } },
            { loud: 'true', retry: ['retry probe', false] },
            2,
          ],
        ];
        for (const [what, answer, wanted, chips] of cases) {
          const { page, close, pageErrors } = await openWithHealth(answer);
          try {
            await waitFor(what, async () => (await retry(page).count()) === 1);
            const shown = await stripOf(page);
            assert.deepEqual({ loud: shown.loud, retry: shown.retry }, wanted, what);
            const rows = await chipsOf(page);
            assert.equal(rows.length, chips, what);
            if (chips) {
              assert.deepEqual(rows.map((r) => [r.state, r.name]), [['unknown', '-'], ['unknown', '<b>x</b>']], what);
              assert.equal(await strip(page).locator('b').count(), 0, `${what}: no markup`);
            }
            assert.deepEqual(pageErrors, [], what);
          } finally {
            await close();
          }
        }
      },
    ],
    [
      'the footer: burn rate, meters against the daily and weekly cap, providers with not-tracked first',
      async () => {
        const { page, close } = await openPage(browser, productUrl, { answers: { qn_snapshot: { ok: COSTED } } });
        try {
          await waitForHealth(page, 'the cost block', 'ok');
          assert.equal(await footer(page).getAttribute('data-stale'), 'false');
          assert.deepEqual(await tickerOf(page), [
            ['Cost burn rate', 'span:Cost truth', 'strong:$1.5000 / 8h', 'em:$0.5000 / h burn'],
          ]);
          assert.deepEqual(await metersOf(page), [
            {
              missingCap: 'false',
              label: 'TODAY',
              value: '$1.5000',
              track: 'TODAY cost budget',
              bar: 15,
              shown: true,
              cap: '$10.00 cap · 8h observed',
            },
            {
              missingCap: 'false',
              label: 'WEEK',
              value: '$1.5000',
              track: 'WEEK cost budget',
              bar: 2.1,
              shown: true,
              cap: '$70.00 cap · 7d from header.bto',
            },
          ]);
          assert.deepEqual(await providerChipsOf(page), [
            ['not_tracked', 'codex', '$0.0000', 'NotTracked · 0 tok'],
            ['live', 'kimi', '$0.5000', 'Live · 1,250,000 tok'],
            ['live', 'claude', '$0.3000', 'Live · 123,456 tok'],
          ]);
          assert.deepEqual(await anomalyOf(page), OK_ROW);
        } finally {
          await close();
        }
      },
    ],
    [
      'the footer without a cap, over its cap, and stale',
      async () => {
        const cases = [
          [
            'no bto',
            { ...COSTED, header: { done: 1 } },
            [
              ['true', 0, 'cap unavailable · 8h observed'],
              ['true', 0, 'cap unavailable · 8h lower bound'],
            ],
            OK_ROW,
          ],
          [
            'bto of zero',
            { ...COSTED, header: { bto: 0 } },
            [
              ['true', 0, 'cap unavailable · 8h observed'],
              ['true', 0, 'cap unavailable · 8h lower bound'],
            ],
            OK_ROW,
          ],
          [
            'spend over the cap, manager dead, nothing tracked',
            {
              ...COSTED,
              manager_alive: false,
              header: { bto: 1 },
              cost: { ...COST, cost_8h_usd: 12.5, aggregate_health: 'unverifiable' },
            },
            [
              ['false', 100, '$1.0000 cap · 8h observed'],
              ['false', 100, '$7.0000 cap · 7d from header.bto'],
            ],
            {
              health: 'unverifiable',
              stale: 'true',
              label: 'UNVERIFIABLE',
              text: '1 NotTracked provider rows; $0 is not treated as free · window may be stale — kernel dead',
            },
          ],
          [
            'a health the footer does not know, wedged',
            { ...COSTED, stale_seconds: 1_000, cost: { ...COST, aggregate_health: 'novel' } },
            [
              ['false', 15, '$10.00 cap · 8h observed'],
              ['false', 2.1, '$70.00 cap · 7d from header.bto'],
            ],
            { health: 'novel', stale: 'true', label: null, text: 'window may be stale — kernel wedged' },
          ],
        ];
        for (const [what, snapshot, meters, anomaly] of cases) {
          const { page, close } = await openPage(browser, productUrl, { answers: { qn_snapshot: { ok: snapshot } } });
          try {
            await waitForHealth(page, what, snapshot.cost.aggregate_health);
            assert.deepEqual((await metersOf(page)).map((m) => [m.missingCap, m.bar, m.cap]), meters, what);
            assert.deepEqual(await anomalyOf(page), anomaly, what);
            assert.equal(await footer(page).getAttribute('data-stale'), anomaly.stale, what);
          } finally {
            await close();
          }
        }
      },
    ],
    [
      'the footer reads "loading" until a snapshot, and "unavailable" for any block it cannot trust',
      async () => {
        const loadingTicker = [[null, 'span:Cost truth', 'strong:loading cost summary', 'em:snapshot.cost']];
        const unavailable = [
          [
            null,
            'span:Cost truth',
            'strong:snapshot.cost unavailable',
            'em:no cost surface rendered from legacy extended fields',
          ],
        ];
        const { page, close } = await openPage(browser, productUrl, { answers: { qn_snapshot: { hold: true } } });
        try {
          assert.equal(await footer(page).getAttribute('data-health'), 'loading');
          assert.deepEqual(await tickerOf(page), loadingTicker);
          await release(page, 'qn_snapshot', { ok: COSTED });
          await waitForHealth(page, 'the cost block', 'ok');
        } finally {
          await close();
        }
        const broken = [
          ['no cost block', { ok: FRESH_SNAPSHOT }],
          ['a status-line failure', { ok: { error: 'status line cache unreadable' } }],
          ['a refused snapshot', { err: 'Command qn_snapshot not found' }],
          ['a text cost', { ok: { ...COSTED, cost: { ...COST, cost_8h_usd: '1.5' } } }],
          ['windows as a list', { ok: { ...COSTED, cost: { ...COST, by_provider_8h: [] } } }],
          ['no suspect list', { ok: { ...COSTED, cost: { ...COST, suspect_tasks: null } } }],
          ['a cost that is a list', { ok: { ...COSTED, cost: [COST] } }],
        ];
        for (const [what, answer] of broken) {
          const { page, close, pageErrors } = await openPage(browser, productUrl, { answers: { qn_snapshot: answer } });
          try {
            await waitForHealth(page, what, 'unavailable');
            assert.deepEqual(await tickerOf(page), unavailable, what);
            assert.equal(await footer(page).getAttribute('data-stale'), null, what);
            assert.deepEqual(pageErrors, [], what);
          } finally {
            await close();
          }
        }
      },
    ],
    [
      'provider windows of the wrong shape and a suspect task do not break the footer',
      async () => {
        const cost = {
          ...COST,
          aggregate_health: 'suspect_zero',
          by_provider_8h: {
            claude: { input_tokens: '12', output_tokens: 3, cost_usd: null, source: 'live' },
            codex: 'not a window',
            '<i>glm</i>': { input_tokens: 1, output_tokens: 1, cost_usd: 0.03, source: 'not_tracked' },
          },
          suspect_tasks: [
            7,
            { task_id: 'T-42', health: 'suspect_zero', reported_cost_usd: 0, token_derived_usd: 0.031 },
          ],
        };
        const { page, close, pageErrors } = await openPage(browser, productUrl, {
          answers: { qn_snapshot: { ok: { ...COSTED, cost } } },
        });
        try {
          await waitForHealth(page, 'the cost block', 'suspect_zero');
          assert.deepEqual(await providerChipsOf(page), [
            ['not_tracked', '<i>glm</i>', '$0.0300', 'NotTracked · 2 tok'],
            ['live', 'claude', '$-.----', 'Live · - tok'],
          ]);
          assert.equal(await footer(page).locator('i').count(), 0);
          assert.deepEqual(await anomalyOf(page), {
            health: 'suspect_zero',
            stale: 'false',
            label: 'SUSPECT_ZERO',
            text: 'T-42: reported $0.0000, token-derived $0.0310',
          });
          assert.deepEqual(pageErrors, []);
        } finally {
          await close();
        }
      },
    ],
  ];
}
