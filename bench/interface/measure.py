"""Drives the benchmark's window through WebKitWebDriver and prints the interface's figures."""
import argparse
import bisect
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import webdriver  # noqa: E402
from memory import window_pss_mib  # noqa: E402
from simulator import Simulator  # noqa: E402
from table import print_table, row, rows  # noqa: E402
from webdriver import PAGE, wait_for, window_arguments  # noqa: E402

ap = argparse.ArgumentParser()
window_arguments(ap)
ap.add_argument("--sim", required=True)
ap.add_argument("--work", required=True)
ap.add_argument("--bare-kib", type=float, required=True)
ap.add_argument("--quick", action="store_true")
opt = ap.parse_args()

PUSH_SECONDS = 10 if opt.quick else 30
EVENTS_SECONDS = 8 if opt.quick else 20
RENDER_SECONDS = 5 if opt.quick else 10
IDLE_SECONDS = 5 if opt.quick else 15
# One simulated step appends a bus event and moves a task record on: two pushed events, plus the
# snapshots and lifecycle ticks the watcher pushes besides.
SIM_STEPS = 150
# The workspace every phase that pushes works on: as many task records as a day's busy project
# holds, so the store, the lanes and the back end's snapshots carry what they carry then.
RECORDS = 10000
PANELS = ["Bridge", "Digest", "Dock", "Hangar", "Events", "State", "Terminal"]


def call(method, path, body=None, timeout=60):
    return webdriver.request(opt.driver, method, path, body, timeout)


# ---- the simulated workspace ----
simulator = Simulator(opt.sim, opt.work)


def sim_start(tasks, events, live):
    simulator.start(["--tasks", str(tasks), "--events", str(events)], live)


sim_stop = simulator.stop


# ---- the page ----
session = webdriver.Session(opt.driver, opt.binary)
S = session.path
script = session.script
script_async = session.script_async


# Frame times from an animation-frame loop, long tasks where the engine reports them; both
# cleared by the same call so a phase measures only itself.
RECORD = """
const b = window.__bench ??= {frames: [], longtasks: [], last: null};
b.frames = []; b.longtasks = b.longtasks === null ? null : []; b.last = null;
const probe = window.__QUARNEL_BENCH_PROBE__;
if (probe) { probe.flushes.length = 0; for (const k in probe.commits) probe.commits[k].length = 0; }
if (!b.looping) {
  b.looping = true;
  const loop = (t) => { if (b.last !== null) b.frames.push([b.last, t - b.last]); b.last = t; requestAnimationFrame(loop); };
  requestAnimationFrame(loop);
  try {
    new PerformanceObserver((l) => { for (const e of l.getEntries()) b.longtasks?.push([e.startTime, e.duration]); })
      .observe({type: 'longtask'});
  } catch (e) { b.longtasks = null; }
}
return performance.now();
"""
COLLECT = """
const b = window.__bench, p = window.__QUARNEL_BENCH_PROBE__ ?? {flushes: [], commits: {}};
return {now: performance.now(), frames: b.frames, longtasks: b.longtasks, flushes: p.flushes, commits: p.commits};
"""
QUEUED = """
const f = window.__QUARNEL_BENCH_PROBE__?.flushes; return f && f.length ? f[f.length - 1].queued : 0;
"""
SHOW = """
const [name] = arguments;
[...document.querySelectorAll('.nav-rail .nav-item')].find((b) => b.textContent.includes(name)).click();
return document.querySelector('.workspace-title .eyebrow').textContent;
"""
# The time from the click to the end of the frame that shows the panel: the message posted from
# the next animation frame is handled after that frame has painted.
SWITCH = """
const [name, done] = arguments;
const item = [...document.querySelectorAll('.nav-rail .nav-item')].find((b) => b.textContent.includes(name));
const t0 = performance.now();
item.click();
requestAnimationFrame(() => {
  const ch = new MessageChannel();
  ch.port1.onmessage = () => done({ms: performance.now() - t0,
    shown: document.querySelector('.workspace-title .eyebrow').textContent});
  ch.port2.postMessage(0);
});
"""

def with_render(flushes):
    """Each flush's time through the render it caused: from its start to the end of that render's
    effects. A flush without a marked render is left out and counted (unrendered)."""
    return [f["settledMs"] - f["startMs"] for f in flushes if f.get("settledMs") is not None]


def unrendered(flushes):
    return sum(1 for f in flushes if f.get("settledMs") is None)


def frame_stats(data):
    frames = data["frames"]
    return [d for _, d in frames]


def attributable(data):
    """Frames during which a flush ran: [frame start, next frame start) holds the flush's start."""
    starts = [s for s, _ in data["frames"]]
    out = []
    seen = set()
    for f in data["flushes"]:
        i = bisect.bisect_right(starts, f["startMs"]) - 1
        if 0 <= i < len(starts) and i not in seen:
            seen.add(i)
            out.append(data["frames"][i][1])
    return out


def pct(values, q):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def memory():
    return window_pss_mib(opt.binary, opt.driver_pid)


def measured(seconds):
    """Records the page for this many seconds: (what it saw, memory at the start, at the end)."""
    script(RECORD)
    start = memory()
    time.sleep(seconds)
    data = script(COLLECT)
    return data, start, memory()


try:
    call("POST", S + "/timeouts", {"script": 30000, "pageLoad": 30000})
    sim_start(240, 400, None)
    call("POST", S + "/url", {"url": PAGE})
    wait_for("the first snapshot", lambda: script(
        "return document.querySelector('.topbar .health-dot')?.dataset.state ?? 'loading';") != "loading", 60)
    time.sleep(3)
    bare_mib = opt.bare_kib / 1024
    mem_idle = memory()

    # 0. The whole interface idle on a workspace like the live demo's (the simulator's defaults,
    # two steps a second), after every panel was built once; the Digest shown again.
    sim_start(240, 3000, 2)
    time.sleep(2)
    for name in PANELS:
        script(SHOW, name)
        time.sleep(1.5)
    script(SHOW, "Digest")
    time.sleep(IDLE_SECONDS)
    mem_whole = memory()
    rows.append((f"0. whole interface, every panel built, idle {IDLE_SECONDS} s on the demo workspace", "", "", "", "", ""))
    row("memory (PSS)", mem_whole, f"<= 1.3 x bare ({bare_mib:.0f} MiB)", 1.3 * bare_mib, unit="MiB")
    row("memory / bare window", mem_whole / bare_mib, "<= 1.3", 1.3, unit="")

    # 1. The store at the pushed rate, Digest panel shown (the one the window opens on).
    sim_start(RECORDS, 400, SIM_STEPS)
    time.sleep(2)
    d, mem_before, mem_after = measured(PUSH_SECONDS)
    pushed = sum(f["batch"] for f in d["flushes"])
    rate = pushed / PUSH_SECONDS
    flush_ms = with_render(d["flushes"])
    store_ms = [f["durationMs"] for f in d["flushes"]]
    frames = frame_stats(d)
    att = attributable(d)
    rows.append((f"1. store at the pushed rate, {RECORDS:,} records, {PUSH_SECONDS} s", "", "", "", "",
                 f"{rate:.0f} events/s arrived, {len(flush_ms)} flushes"))
    row("longest store flush with its render", max(flush_ms, default=None), "<= 8 ms", 8,
        note=f"{unrendered(d['flushes'])} flushes without a marked render")
    row("page work per batch, 95th percentile", pct(flush_ms, 0.95), "<= 3 ms", 3,
        note="flush to the end of its render's effects")
    row("median store flush with its render", statistics.median(flush_ms) if flush_ms else None, "")
    row("median store flush alone", statistics.median(store_ms) if store_ms else None, "")
    row("longest frame with a flush", max(att, default=None), "<= 50 ms", 50)
    row("median frame with a flush", statistics.median(att) if att else None, "")
    row("longest frame overall", max(frames, default=None), "", note=f"{len(frames)} frames")
    if d["longtasks"] is not None:
        row("longest long task", max((x[1] for x in d["longtasks"]), default=0.0), "")
    row("memory idle (PSS)", mem_idle, "", unit="MiB")
    row("memory at start of pushes", mem_before, "", unit="MiB")
    row("memory after pushes", mem_after, f"<= 1.25 x bare ({bare_mib:.0f} MiB)", 1.25 * bare_mib, unit="MiB")
    row("memory after / bare window", mem_after / bare_mib, "<= 1.25", 1.25, unit="")

    # 2. A full queue and the pushed rate with the Events panel shown. The simulator writes the
    # event log anew with 10,000 lines, which the watcher reads again from its start.
    script(SHOW, "Events")
    sim_start(RECORDS, 10000, SIM_STEPS)
    wait_for("a full queue", lambda: script(QUEUED) >= 10000, 120)
    time.sleep(2)
    d, mem_full, mem_end = measured(EVENTS_SECONDS)
    frames = frame_stats(d)
    pushed = sum(f["batch"] for f in d["flushes"])
    flush_ms = with_render(d["flushes"])
    rows.append((f"2. Events panel, full queue, {EVENTS_SECONDS} s", "", "", "", "",
                 f"{pushed / EVENTS_SECONDS:.0f} events/s, queue {script(QUEUED)}"))
    row("median frame", statistics.median(frames) if frames else None, "< 16 ms", 16)
    row("95th percentile frame", pct(frames, 0.95), "<= 33 ms", 33)
    row("worst frame", max(frames, default=None), "< 50 ms", 50)
    row("longest store flush with its render", max(flush_ms, default=None), "<= 8 ms", 8,
        note=f"{unrendered(d['flushes'])} flushes without a marked render")
    row("page work per batch, 95th percentile", pct(flush_ms, 0.95), "<= 3 ms", 3,
        note="flush to the end of its render's effects")
    row("memory with the queue full", mem_full, "", unit="MiB")
    row("memory at the end", mem_end, "flat", unit="MiB")
    row("memory end / full", mem_end / mem_full, "<= 1.05 (flat)", 1.05, unit="")
    row("memory end / bare window", mem_end / bare_mib, "<= 1.25", 1.25, unit="")

    # 3. Renders of the Dock and the Hangar per batch, against the batches that changed their inputs.
    inputs = {"dock": {"status", "snapshot", "error", "taskDeltas", "eventsByTask"}, "hangar": {"snapshot"}}
    rows.append((f"3. renders per batch, {RENDER_SECONDS} s each", "", "", "", "", ""))
    for panel, key in (("Dock", "dock"), ("Hangar", "agents")):
        pid = "dock" if panel == "Dock" else "hangar"
        script(SHOW, panel)
        time.sleep(1)
        script(RECORD)
        time.sleep(RENDER_SECONDS)
        d = script(COLLECT)
        flushes = d["flushes"]
        starts = [f["startMs"] for f in flushes]
        commits = d["commits"].get(pid, [])
        changed = sum(1 for f in flushes if inputs[pid] & set(f["changed"]))
        used = set()
        extra = 0
        for c in commits:
            i = bisect.bisect_right(starts, c) - 1
            if i < 0 or i in used or not (inputs[pid] & set(flushes[i]["changed"])):
                extra += 1
            else:
                used.add(i)
        n = len(flushes)
        row(f"{panel}: renders per batch", len(commits) / n if n else None, "", unit="",
            note=f"{len(commits)} renders, {n} batches, {changed} changed its inputs")
        row(f"{panel}: renders without an input change", extra, "0", 0, unit="")

    # 4. Switching panels on a workspace of 10,000 task records.
    sim_start(RECORDS, 3000, 2)
    since = script(RECORD)
    wait_for("a snapshot of the new workspace", lambda: script(
        "const [since] = arguments; return (window.__QUARNEL_BENCH_PROBE__?.flushes ?? [])"
        ".some((f) => f.startMs > since && f.changed.includes('snapshot'));", since), 180)
    script(SHOW, "Dock")
    time.sleep(3)
    pairs = [(a, b) for a in PANELS for b in PANELS if a != b]
    if opt.quick:
        pairs = list(zip(PANELS, PANELS[1:] + PANELS[:1]))
    times = []
    worst = ("", "", 0.0)
    hung = None
    for a, b in pairs:
        script(SHOW, a)
        time.sleep(0.3)
        started = time.monotonic()
        try:
            r = script_async(SWITCH, b)
        except (RuntimeError, OSError):
            # The page did not paint within the driver's script limit: that is the figure, and
            # the page is too busy for the rest of the switches to mean anything.
            hung = (a, b, time.monotonic() - started)
            break
        if not r["shown"].endswith(b):
            raise SystemExit(f"switching to {b} showed {r['shown']!r}")
        times.append(r["ms"])
        if r["ms"] > worst[2]:
            worst = (a, b, r["ms"])
    rows.append((f"4. panel switches, {RECORDS:,} records", "", "", "", "", f"{len(times)} of {len(pairs)} switches measured"))
    row("median switch to paint", statistics.median(times) if times else None, "")
    if hung:
        row("slowest switch to paint", hung[2] * 1000, "<= 100 ms", 100,
            note=f"{hung[0]} -> {hung[1]}: no paint within the script limit; stopped there")
    else:
        row("slowest switch to paint", max(times), "<= 100 ms", 100, note=f"{worst[0]} -> {worst[1]}")
finally:
    print_table()
    sim_stop()
    session.close()

