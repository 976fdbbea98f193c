// The page's work per batch with React in the page: the page built with the benchmark's
// instruments, in Chromium with the page tests' stand-in for the shell, fed pushed events by
// hand. After the store has seen 1,000, 10,000 and 50,000 tasks, each panel is shown in turn and
// fed batches like a busy workspace's (three task changes and two bus events of random tasks
// already seen, a snapshot every tenth batch). A batch's work is the time from the start of its
// flush to the end of the effects of the render it caused (the marks of
// src/bench/FlushCommits.tsx): the store, React's render, commit and effects. Beside it, the main
// thread's processor time over the frame that flushes the batch and the frame after it, as the
// engine counts it, less the same two frames without a batch: style, layout and paint included,
// and what the batch causes a frame later (the Events panel's scroll to the newest row).
// Usage: node bench/interface/page_work.mjs [--quick]   (run by bench/interface/run)
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildPage, launchBrowser, openPage, serve, shellPolicy } from '../../apps/desk/web/tests/page/harness.mjs';

const quick = process.argv.includes('--quick');
const TARGET_MS = 3;
const BATCHES = quick ? 120 : 400;
const YARDSTICK_STEPS = quick ? 30 : 60;
const SIZES = [1_000, 10_000, 50_000];
const PANELS = ['Bridge', 'Digest', 'Dock', 'Hangar', 'Events', 'State', 'Terminal'];

// In the page: every task seen once, in bursts of a thousand a frame, then a snapshot whose
// agents hold some of them.
function seedTasks(tasksSeen) {
  const w = window;
  w.__work = { seed: 7, tasksSeen };
  const random = () => {
    w.__work.seed = (Math.imul(w.__work.seed, 1103515245) + 12345) >>> 0;
    return w.__work.seed / 2 ** 32;
  };
  const pick = (items) => items[Math.floor(random() * items.length)];
  const lanes = ['C1_Engineer_1', 'C2_Reviewer_1', 'B2', 'A1_Architect', 'C11', 'VELMAR:C3_x'];
  const statuses = ['claimed', 'in_review', 'open', 'done'];
  const changed = (n) => ({ id: `T-${n}`, status: pick(statuses), to: pick(lanes), log_activity_sec: Math.floor(random() * 2000) });
  const snapshot = () => ({
    ts: 1_765_000_000,
    stale_seconds: 4,
    manager_alive: true,
    queue: { blocked_total: 0 },
    agents: lanes.map((to, i) => ({
      short: to,
      state_detail: 'claimed',
      current_task: { task_id: `T-${Math.floor(random() * tasksSeen)}`, status: 'claimed', to, n: i },
    })),
    groups: [],
  });
  w.__work.emitBatch = (b) => {
    const emit = w.__standIn.emit;
    for (let i = 0; i < 3; i++) emit('qn://task-changed', changed(Math.floor(random() * tasksSeen)));
    for (let i = 0; i < 2; i++) emit('qn://bus-event', { task_id: `T-${Math.floor(random() * tasksSeen)}`, kind: 'note', agent_role: pick(lanes) });
    if (b % 10 === 0) emit('qn://snapshot', snapshot());
    return b % 10 === 0 ? 6 : 5;
  };
  const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
  return (async () => {
    for (let n = 0; n < tasksSeen; n++) {
      w.__standIn.emit('qn://task-changed', changed(n));
      if (n % 1000 === 999) await frame();
    }
    w.__standIn.emit('qn://snapshot', snapshot());
    await frame();
  })();
}

// In the page: one batch, or none for the yardstick (b < 0), then two frames, so the frame that
// flushes it and the frame after it (where the Events panel scrolls to the newest row) are in
// what is measured; the batch's flush record.
async function oneBatch(b) {
  const w = window;
  const probe = w.__QUARNEL_BENCH_PROBE__;
  const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
  probe.flushes.length = 0;
  const pushed = b < 0 ? 0 : w.__work.emitBatch(b);
  // The store asked for the next frame first, so its flush and the commit after it have run by
  // the time this callback does.
  await frame();
  await frame();
  const record = probe.flushes[0];
  if (!record) return { pushed, flushes: 0 };
  return { pushed, flushes: probe.flushes.length, batch: record.batch, store: record.durationMs, settled: record.settledMs === undefined ? null : record.settledMs - record.startMs };
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const ms = (value) => `${value.toFixed(2)} ms`;

async function main() {
  process.env.QUARNEL_BENCH = '1';
  const work = await mkdtemp(join(tmpdir(), 'quarnel-page-work-'));
  const closers = [];
  const rows = [['figure', 'value', 'target', 'ratio', '', 'note']];
  try {
    await buildPage(join(work, 'page'));
    const server = await serve(join(work, 'page'), await shellPolicy());
    closers.push(server.close);
    const browser = await launchBrowser();
    closers.push(() => browser.close());
    for (const tasksSeen of SIZES) {
      const opened = await openPage(browser, server.url, { timeoutMs: 60_000 });
      try {
        const { page } = opened;
        await page.evaluate(seedTasks, tasksSeen);
        const cdp = await page.context().newCDPSession(page);
        await cdp.send('Performance.enable');
        // The main thread's processor time, so other work on the machine does not count.
        const cpuMs = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ThreadTime').value * 1000;
        const step = async (b) => {
          const before = await cpuMs();
          const record = await page.evaluate(oneBatch, b);
          return { ...record, cpu: (await cpuMs()) - before };
        };
        for (const panel of PANELS) {
          await page.locator('.nav-rail .nav-item', { hasText: panel }).click();
          await page.waitForTimeout(1_000);
          const idle = [];
          for (let b = 0; b < YARDSTICK_STEPS; b++) idle.push((await step(-1)).cpu);
          const floor = quantile(idle.sort((x, y) => x - y), 0.5);
          const records = [];
          for (let b = 0; b < BATCHES; b++) records.push(await step(b));
          const one = records.filter((r) => r.flushes === 1 && r.batch === r.pushed);
          const cpu = one.map((r) => Math.max(0, r.cpu - floor)).sort((x, y) => x - y);
          const wall = one.filter((r) => r.settled !== null).map((r) => r.settled).sort((x, y) => x - y);
          const store = one.map((r) => r.store).sort((x, y) => x - y);
          const odd = records.length - one.length;
          const label = `${tasksSeen.toLocaleString('en-US')} tasks seen, ${panel} shown`;
          const p95 = quantile(wall, 0.95);
          rows.push([
            `page work per batch, ${label}: 95th percentile`,
            ms(p95),
            `<= ${TARGET_MS} ms`,
            (p95 / TARGET_MS).toFixed(2),
            p95 <= TARGET_MS ? 'ok' : 'MISSED',
            `median ${ms(quantile(wall, 0.5))}, worst ${ms(wall[wall.length - 1])}; the store alone p95 ${ms(quantile(store, 0.95))}` +
              (odd > 0 ? `; ${odd} batches not one flush` : ''),
          ]);
          rows.push([
            `main thread per batch, rendering included, ${label}: 95th percentile`,
            ms(quantile(cpu, 0.95)),
            '',
            '',
            '',
            `median ${ms(quantile(cpu, 0.5))}; processor time of two frames less ${ms(floor)} for two frames without a batch`,
          ]);
        }
      } finally {
        await opened.close();
      }
    }
  } finally {
    for (const close of closers.reverse()) await close().catch(() => {});
    await rm(work, { recursive: true, force: true });
  }
  const width = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  for (const r of rows) console.log(r.map((cell, i) => (i === 1 ? cell.padStart(width[i]) : cell.padEnd(width[i]))).join('  ').trimEnd());
}

await main();
