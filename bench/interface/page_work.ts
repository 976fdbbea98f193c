// The page's work per batch without the window: the store's flush, the lanes that follow it and
// the top bar's count of stalled cards, as the page does them on every batch, after the store
// has seen 1,000, 10,000 and 50,000 tasks. A batch is what a busy workspace pushes in one frame:
// a few task changes and bus events of random tasks already seen, now and then a snapshot.
// Times are the process's processor time, so a busy machine does not inflate them.
// Bundled and run by bench/interface/run (or alone: bench/interface/run --page-only).
import process from 'node:process';
import { workAttention } from '../../apps/desk/web/src/lib/freshness';
import type { LiveEvent } from '../../apps/desk/web/src/lib/events';
import { createLaneBuilder } from '../../apps/desk/web/src/lib/tasks';
import { pushedStore } from '../../apps/desk/web/src/testing/pushedStore';

const TARGET_MS = 3;
const BATCHES = 400;

let seed = 7;
const random = (): number => {
  seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
  return seed / 2 ** 32;
};
const pick = <T>(items: readonly T[]): T => items[Math.floor(random() * items.length)];
const LANES = ['C1_Engineer_1', 'C2_Reviewer_1', 'B2', 'A1_Architect', 'C11', 'VELMAR:C3_x'];
const STATUSES = ['claimed', 'in_review', 'open', 'done'];

function measure(tasksSeen: number): { median: number; p95: number; worst: number } {
  let frame: (() => void) | null = null;
  const { store, push } = pushedStore({
    requestFrame: (callback) => {
      frame = callback;
      return 1;
    },
    cancelFrame: () => {
      frame = null;
    },
  });
  const lanes = createLaneBuilder();
  const event = (name: LiveEvent['name'], payload: unknown): LiveEvent => ({ name, payload, receivedAtMs: Date.now(), source: 'local' });
  const changed = (n: number) =>
    event('qn://task-changed', { id: `T-${n}`, status: pick(STATUSES), to: pick(LANES), log_activity_sec: Math.floor(random() * 2000) });
  const agents = () => ({
    agents: LANES.map((to, i) => ({ short: to, state_detail: 'claimed', current_task: { task_id: `T-${Math.floor(random() * tasksSeen)}`, status: 'claimed', to, n: i } })),
  });
  const flush = () => {
    const run = frame;
    frame = null;
    run?.();
    const s = store.getState();
    const built = lanes(s.snapshot, s.taskDeltas, s.eventsByTask);
    return workAttention(built, 0).stalled;
  };
  // Every task seen once, in batches of a thousand.
  for (let n = 0; n < tasksSeen; n++) {
    push(changed(n));
    if (n % 1000 === 999) flush();
  }
  push(event('qn://snapshot', agents()));
  flush();
  const times: number[] = [];
  for (let b = 0; b < BATCHES; b++) {
    for (let i = 0; i < 3; i++) push(changed(Math.floor(random() * tasksSeen)));
    for (let i = 0; i < 2; i++) push(event('qn://bus-event', { task_id: `T-${Math.floor(random() * tasksSeen)}`, kind: 'note' }));
    if (b % 10 === 0) push(event('qn://snapshot', agents()));
    const start = process.cpuUsage();
    flush();
    const spent = process.cpuUsage(start);
    times.push((spent.user + spent.system) / 1000);
  }
  times.sort((a, b) => a - b);
  return { median: times[times.length >> 1], p95: times[Math.floor(times.length * 0.95)], worst: times[times.length - 1] };
}

function main(): void {
  const rows: string[][] = [['figure', 'value', 'target', 'ratio']];
  for (const tasks of [1_000, 10_000, 50_000]) {
    const { median, p95, worst } = measure(tasks);
    const label = `page work per batch, ${tasks.toLocaleString('en-US')} tasks seen`;
    rows.push([`${label}: median`, `${median.toFixed(3)} ms`, '', '']);
    rows.push([`${label}: 95th percentile`, `${p95.toFixed(3)} ms`, `<= ${TARGET_MS} ms`, (p95 / TARGET_MS).toFixed(2)]);
    rows.push([`${label}: worst`, `${worst.toFixed(3)} ms`, '', '']);
  }
  const width = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  for (const r of rows) console.log(r.map((cell, i) => (i === 1 ? cell.padStart(width[i]) : cell.padEnd(width[i]))).join('  ').trimEnd());
}

main();
