// The Events panel on the shipped page: thinning by the measured rate, the filters with
// malformed lines kept, grouping, and following the newest row through a burst.
import assert from 'node:assert/strict';
import { openPage, waitFor, waitForText } from './harness.mjs';
import { emit, listening, showPanel } from './dock.mjs';

const BASE_MS = 1_765_000_000_000;

// Pushes the events in one go, each received at its scripted time: perSecond of them a second.
export function pushAt(page, events, perSecond, startMs = BASE_MS) {
  return page.evaluate(
    ([list, rate, start]) => {
      const realNow = Date.now;
      try {
        list.forEach(([name, payload], i) => {
          const at = start + Math.floor((i * 1000) / rate);
          Date.now = () => at;
          window.__standIn.emit(name, payload);
        });
      } finally {
        Date.now = realNow;
      }
    },
    [events, perSecond, startMs],
  );
}

const progress = (i, tasks = 4) => ['qn://bus-event', { kind: 'task_progress', task_id: `T-${i % tasks}`, n: i }];

async function openEvents(browser, productUrl) {
  const opened = await openPage(browser, productUrl);
  await showPanel(opened.page, 'Events');
  await listening(opened.page);
  return opened;
}

const meta = (page) => page.locator('.stream-meta').innerText();
const stream = (page) => page.locator('.event-stream');

// How far the view is from the end of the list, in pixels.
const distanceFromEnd = (page) => stream(page).evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);

const drawnRows = (page) =>
  page.locator('.event-virtual-row').evaluateAll((rows) =>
    rows.map((row) => {
      const cells = [...row.firstElementChild.children].map((c) => c.textContent);
      return row.dataset.rowType === 'group' ? `G ${cells[1]} ${cells[2]}` : `e ${cells[1]} ${cells[2]}`;
    }),
  );

export default function eventsTests({ browser, productUrl }) {
  return [
    [
      'Events at 5, 15, 45 and 80 events a second: full rows, grouped, headers only, three per group',
      async () => {
        for (const [perSecond, mode, meter, heading, rows] of [
          [5, 'full', '<10 ev/s · full rows', 'full fidelity', 4 + 10],
          [15, 'grouped', '10-30 ev/s · grouped bursts', 'high-load mode', 4 + 30],
          [45, 'headers', '30-60 ev/s · grouped headers', 'high-load mode', 4],
          [80, 'sampled', null, 'high-load mode', 4 + 4 * 3],
        ]) {
          const { page, close, pageErrors } = await openEvents(browser, productUrl);
          try {
            const count = perSecond * 2;
            await pushAt(page, Array.from({ length: count }, (_, i) => progress(i)), perSecond);
            const load = page.locator('.load-meter');
            await waitFor(`the ${mode} meter`, async () => (await load.getAttribute('data-mode')) === mode);
            const rate = await page.locator('.event-panel > .section-title > span').textContent();
            const measured = Number(/· (\d+) ev\/s$/.exec(rate)[1]);
            assert.equal(await load.locator('strong').textContent(), heading);
            assert.equal(
              await load.locator('span').textContent(),
              meter ?? `sampled view · ${measured} ev/s · retained ${count}/${count}`,
            );
            await waitForText(page.locator('.stream-meta'), `4 task groups · ${rows} virtual rows · 3 filters on`, `${mode} rows`);
            const modes = await page.locator('.event-group-row').evaluateAll((all) => [...new Set(all.map((r) => r.dataset.mode))]);
            assert.deepEqual(modes, [mode]);
            const events = await page.locator('.event-virtual-row[data-row-type="event"]').count();
            assert.ok(mode === 'headers' ? events === 0 : events > 0, `${mode}: ${events} event rows drawn`);
            if (mode === 'sampled') {
              // The newest three of each group: T-0 got events 0, 4, ... 156.
              const t0 = await drawnRows(page).then((all) => all.filter((r) => r.endsWith(' T-0')));
              assert.equal(t0.length, 3);
            }
            assert.deepEqual(pageErrors, []);
          } finally {
            await close();
          }
        }
      },
    ],
    [
      'default filters hide snapshots and ticks, keep malformed lines flagged; chips count, reset restores the defaults',
      async () => {
        const { page, close } = await openEvents(browser, productUrl);
        try {
          await waitForText(page.locator('.event-panel .empty-panel strong'), 'No events yet.');
          await pushAt(page, [['qn://snapshot', { ts: 1 }], ['qn://lifecycle-tick', { path: 'lifecycle/status.json' }]], 2);
          await waitForText(page.locator('.event-panel .empty-panel strong'), 'Filters active — 0 of 2 shown.');

          await pushAt(
            page,
            [
              ['qn://task-changed', { id: 'T-1', status: 'claimed' }],
              ['qn://bus-event', { kind: 'task_claimed', task_id: 'T-2', agent_role: 'C11' }],
              ['qn://bus-event', { kind: 'review', task_id: 'T-2', agent_role: 'C21', max_allowed_tier: 'L1_PASS' }],
              ['qn://bus-event', { kind: '__desk_malformed_event_line', line_offset: 7, raw: '{"kind": <b>' }],
              ['qn://bus-event', { kind: 'note', task_id: 'T-3', cost_usd: 0, num_turns: 2, agent_role: 'C21' }],
              ['qn://bus-event', { kind: 'note', task_id: 'T-3', agent_role: 'C22' }],
            ],
            2,
            BASE_MS + 5_000,
          );
          await waitForText(page.locator('.stream-meta'), '4 task groups · 9 virtual rows · 3 filters on');
          assert.deepEqual(await drawnRows(page), [
            'G T-1 1 events',
            'e task-changed T-1',
            'G T-2 2 events',
            'e task_claimed T-2',
            'e review T-2',
            'G workspace 1 events',
            'e __desk_malformed_event_line workspace',
            'G T-3 1 events',
            'e note T-3',
          ]);
          assert.equal(
            (await page.locator('.panel-warning').innerText()).replace(/\s+/g, ' '),
            'Skipped 1 malformed event lines. Stream continues; bad rows are visible as partial-success records.',
          );
          assert.equal(await page.locator('.event-row[data-malformed="true"]').count(), 1);
          assert.equal(await page.locator('.event-row b').count(), 0);
          const chips = async () => (await page.locator('.event-filter-bar button').allInnerTexts()).map((t) => t.trim());
          assert.deepEqual(await chips(), [
            'kind:task_* 2',
            'cost-anomaly 1',
            'tier<L2 1',
            'agent_role:C21 2',
            'agent_role:C11 1',
            'agent_role:C22 1',
            'reset',
          ]);

          // Every filter off shows everything; one agent filter still keeps the malformed line.
          for (const label of ['kind:task_*', 'cost-anomaly', 'tier<L2']) {
            await page.locator('.filter-chip', { hasText: label }).click();
          }
          await waitForText(page.locator('.stream-meta'), '4 task groups · 12 virtual rows · all filters off');
          await page.locator('.filter-chip', { hasText: 'agent_role:C22' }).click();
          await waitForText(page.locator('.stream-meta'), '2 task groups · 4 virtual rows · 1 filters on');
          assert.deepEqual(await drawnRows(page), ['G workspace 1 events', 'e __desk_malformed_event_line workspace', 'G T-3 1 events', 'e note T-3']);

          // Five busier agents push C22 off the chips; its filter stays on until reset.
          const busy = ['A1', 'A2', 'A3', 'A4', 'A5'].flatMap((agent) => [1, 2].map((n) => ['qn://bus-event', { kind: 'note', n, agent_role: agent }]));
          await pushAt(page, busy, 2, BASE_MS + 20_000);
          await waitFor('C22 off the chips', async () => !(await chips()).some((c) => c.startsWith('agent_role:C22')));
          assert.match(await meta(page), /1 filters on$/);
          await page.locator('.filter-reset').click();
          await waitForText(page.locator('.stream-meta'), '4 task groups · 9 virtual rows · 3 filters on');
          const active = await page.locator('.filter-chip[data-active="true"]').allInnerTexts();
          assert.deepEqual(active.map((t) => t.replace(/ \d+$/, '')), ['kind:task_*', 'cost-anomaly', 'tier<L2']);

          // A group row folds its events away and back.
          const t2 = page.locator('.event-group-row', { hasText: 'T-2' });
          await t2.click();
          await waitForText(t2.locator('.collapse-glyph'), '▸', 'the folded glyph');
          assert.match(await meta(page), /7 virtual rows/);
          await t2.click();
          await waitForText(t2.locator('.collapse-glyph'), '▾', 'the open glyph');
        } finally {
          await close();
        }
      },
    ],
    [
      'shown again after events came while it was away, the panel draws what a first showing draws',
      async () => {
        const before = [progress(1), progress(2), ['qn://bus-event', { kind: 'note', task_id: 'T-1', agent_role: 'C21' }]];
        const away = [progress(3), progress(5, 7), ['qn://bus-event', { kind: 'note', task_id: 'T-9', cost_usd: 0, num_turns: 2 }], progress(6, 7)];
        const seen = async (page) => [await meta(page), await drawnRows(page)];
        const again = await openEvents(browser, productUrl);
        const fresh = await openEvents(browser, productUrl);
        try {
          await pushAt(again.page, before, 2);
          await waitForText(again.page.locator('.stream-meta'), /^2 task groups/);
          // Left with a group folded and a filter off, which a new showing starts without.
          await again.page.locator('.event-group-row', { hasText: 'T-1' }).click();
          await again.page.locator('.filter-chip', { hasText: 'kind:task_*' }).click();
          await showPanel(again.page, 'State');
          await pushAt(again.page, away, 2, BASE_MS + 10_000);
          // Time for the grouping to follow the queue in the background.
          await again.page.waitForTimeout(600);
          await showPanel(again.page, 'Events');

          await pushAt(fresh.page, before, 2);
          await pushAt(fresh.page, away, 2, BASE_MS + 10_000);
          await waitForText(fresh.page.locator('.stream-meta'), /^6 task groups/);
          await waitForText(again.page.locator('.stream-meta'), /^6 task groups/);
          assert.deepEqual(await seen(again.page), await seen(fresh.page));
        } finally {
          await again.close();
          await fresh.close();
        }
      },
    ],
    [
      'follow-newest stays on through a burst of 300 events a second and ends at the newest row',
      async () => {
        const { page, close, pageErrors } = await openEvents(browser, productUrl);
        try {
          await pushAt(page, Array.from({ length: 60 }, (_, i) => progress(i, 12)), 5);
          await waitForText(page.locator('.stream-meta'), /12 task groups/);
          await waitFor('the view at the end', async () => (await distanceFromEnd(page)) < 72);

          // Three events every 10 ms for two seconds, in real time, over ever more tasks; the
          // page notes whether the tail button ever showed.
          const seen = await page.evaluate(
            () =>
              new Promise((done) => {
                let tail = false;
                const watch = new MutationObserver(() => {
                  tail ||= document.querySelector('.tail-fab') !== null;
                });
                watch.observe(document.querySelector('.event-panel'), { childList: true, subtree: true });
                let sent = 0;
                const timer = setInterval(() => {
                  for (let k = 0; k < 3; k++, sent++) {
                    const payload = { kind: 'task_progress', task_id: `B-${Math.floor(sent / 7)}`, n: sent, title: 'x'.repeat(sent % 90) };
                    window.__standIn.emit('qn://bus-event', payload);
                  }
                  if (sent >= 600) {
                    clearInterval(timer);
                    setTimeout(() => {
                      watch.disconnect();
                      done({ tail, sent });
                    }, 300);
                  }
                }, 10);
              }),
          );
          assert.equal(seen.tail, false, 'the tail button showed during the burst: following switched off');
          assert.equal(await page.locator('.tail-fab').count(), 0);
          await waitFor('the view at the end after the burst', async () => (await distanceFromEnd(page)) < 72);
          const last = await drawnRows(page).then((rows) => rows.at(-1));
          assert.match(last, / B-85$/, 'the newest row is drawn last');
          assert.deepEqual(pageErrors, []);
        } finally {
          await close();
        }
      },
    ],
    [
      'scrolling up stops following and counts what arrives; back at the bottom, or the tail button, follows again',
      async () => {
        const { page, close } = await openEvents(browser, productUrl);
        try {
          await pushAt(page, Array.from({ length: 80 }, (_, i) => progress(i, 8)), 5);
          await waitForText(page.locator('.stream-meta'), /88 virtual rows/);
          await waitFor('the view at the end', async () => (await distanceFromEnd(page)) < 72);
          const box = await stream(page).boundingBox();
          await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
          await page.mouse.wheel(0, -600);
          const tail = page.locator('.tail-fab');
          await waitForText(tail, '↓ 0 new', 'the tail button after scrolling up');

          await pushAt(page, Array.from({ length: 150 }, (_, i) => progress(i, 8)), 5, BASE_MS + 60_000);
          await waitForText(tail, '↓ 99+ new', 'the counter over 99');
          assert.ok((await distanceFromEnd(page)) >= 72, 'the view stayed where the user left it');

          await page.mouse.wheel(0, 100_000);
          await waitFor('the tail button gone at the bottom', async () => (await tail.count()) === 0);

          await page.mouse.wheel(0, -600);
          await waitForText(tail, '↓ 0 new', 'the tail button after scrolling up again');
          await pushAt(page, [progress(1)], 5, BASE_MS + 90_000);
          await waitForText(tail, '↓ 1 new', 'one new event');
          await tail.click();
          await waitFor('the tail button gone after pressing it', async () => (await tail.count()) === 0);
          await waitFor('the view at the end', async () => (await distanceFromEnd(page)) < 72);
        } finally {
          await close();
        }
      },
    ],
  ];
}
