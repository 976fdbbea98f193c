"""Drives the soak of the real window through WebKitWebDriver; see run for what it measures."""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import webdriver  # noqa: E402
from memory import parent_of, window_pid  # noqa: E402
from simulator import Simulator  # noqa: E402
from table import print_table, row, rows  # noqa: E402
from webdriver import PAGE, wait_for, window_arguments  # noqa: E402

ap = argparse.ArgumentParser()
window_arguments(ap)
ap.add_argument("--sim", required=True)
ap.add_argument("--work", required=True)
ap.add_argument("--minutes", type=float, default=30)
ap.add_argument("--only", choices=["fixed", "demo"])
opt = ap.parse_args()

SAMPLE_SECONDS = 10
PANEL_SECONDS = 30  # each panel stays shown for three samples
TARGET = 1.2
# One simulated step appends a bus event and moves a task record on: two pushed events a step.
SIM_STEPS = 150
PANELS = ["Bridge", "Digest", "Dock", "Hangar", "Events", "State", "Terminal"]
CLK_TCK = os.sysconf("SC_CLK_TCK")
# The reference is taken once the window has settled; shorter runs take it half way.
REFERENCE_SECONDS = min(120, opt.minutes * 30)

SHOW = """
const [name] = arguments;
[...document.querySelectorAll('.nav-rail .nav-item')].find((b) => b.textContent.includes(name)).click();
return document.querySelector('.workspace-title .eyebrow').textContent;
"""
READY = "return document.querySelector('.topbar .health-dot')?.dataset.state ?? 'loading';"


# ---- the window's processes ----
def descendants(root):
    pids = [int(p) for p in os.listdir("/proc") if p.isdigit()]
    children = {}
    for p in pids:
        children.setdefault(parent_of(p), []).append(p)
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def kind_of(pid, root):
    if pid == root:
        return "ui"
    try:
        comm = open(f"/proc/{pid}/comm").read().strip()
    except OSError:
        return "other"
    if comm.startswith("WebKitWebProces"):
        return "web"
    if comm.startswith("WebKitNetworkP"):
        return "net"
    return "other"


KINDS = ["ui", "web", "net", "other"]


def sample(root):
    """PSS and RSS in KiB and CPU ticks, by kind of process. A child's CPU once it has ended and
    been waited for counts in its parent's, so the total over the tree never goes back."""
    pss = dict.fromkeys(KINDS, 0)
    rss = dict.fromkeys(KINDS, 0)
    ticks = dict.fromkeys(KINDS, 0)
    for p in descendants(root):
        k = kind_of(p, root)
        try:
            stat = open(f"/proc/{p}/stat").read()
            f = stat[stat.rindex(")") + 2:].split()
            ticks[k] += sum(int(x) for x in f[11:15])  # utime stime cutime cstime
            for line in open(f"/proc/{p}/smaps_rollup"):
                if line.startswith("Pss:"):
                    pss[k] += int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss[k] += int(line.split()[1])
        except (OSError, ValueError):
            pass  # ended between the listing and the read
    return pss, rss, ticks


# ---- the simulated workspace ----
simulator = Simulator(opt.sim, opt.work)


def event_lines():
    try:
        with open(os.path.join(os.environ["QUARNEL_STATE_ROOT_OVERRIDE"], "bus", "events.jsonl"), "rb") as f:
            return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    except OSError:
        return 0


def task_records():
    try:
        return sum(1 for n in os.listdir(os.path.join(os.environ["QUARNEL_STATE_ROOT_OVERRIDE"], "bus", "tasks"))
                   if n.endswith(".json"))
    except OSError:
        return 0


def mib(kib):
    return kib / 1024


def phase(title, sim_args):
    simulator.start(sim_args, SIM_STEPS)
    tasks_at_start = task_records()
    session = webdriver.Session(opt.driver, opt.binary)
    try:
        session.call("POST", "/timeouts", {"script": 30000, "pageLoad": 60000})
        session.call("POST", "/url", {"url": PAGE})
        wait_for("the first snapshot", lambda: session.script(READY) != "loading", 180)
        root = window_pid(opt.binary, opt.driver_pid)
        lines_at_start = event_lines()
        start = time.monotonic()
        prev = sample(root)
        prev_t = start
        samples = []  # (seconds, panel, pss, rss, cores by kind, page answer ms)
        print(f"\n{title}")
        print(f"{'time':>6}  {'panel':<8}  {'ui':>6}  {'web':>6}  {'net':>5}  {'other':>5}  {'PSS':>6}  {'RSS':>6}"
              f"  {'cpu':>5}  {'ui':>5}  {'web':>5}  {'page':>6}")
        print(f"{'':>6}  {'':<8}  {'MiB':>6}  {'MiB':>6}  {'MiB':>5}  {'MiB':>5}  {'MiB':>6}  {'MiB':>6}"
              f"  {'cores':>5}  {'cores':>5}  {'cores':>5}  {'ms':>6}")
        panel = None
        tick = 0
        end = start + opt.minutes * 60
        stopped = None
        while True:
            try:
                due_panel = PANELS[int((time.monotonic() - start) // PANEL_SECONDS) % len(PANELS)]
                if due_panel != panel:
                    panel = due_panel
                    shown = session.script(SHOW, panel)
                    if not shown.endswith(panel):
                        raise SystemExit(f"showing {panel} showed {shown!r}")
                # A page slow to answer skips the samples it overran rather than bunching them.
                tick = max(tick + 1, int((time.monotonic() - start) // SAMPLE_SECONDS) + 1)
                due = start + tick * SAMPLE_SECONDS
                if due > end + 0.5:
                    break
                time.sleep(max(0.0, due - time.monotonic()))
                now = time.monotonic()
                cur = sample(root)
                asked = time.monotonic()
                # The page answering a script in time is the check that it still runs at all.
                session.script("return document.visibilityState;")
                answer_ms = (time.monotonic() - asked) * 1000
            except (RuntimeError, OSError) as e:
                # A page that stops answering ends the phase; what was sampled so far still
                # makes its figures, with the reason beside them.
                web_left = any(kind_of(p, root) == "web" for p in descendants(root))
                stopped = (f"stopped at {(time.monotonic() - start) / 60:.1f} min"
                           f" ({'web process running' if web_left else 'web process gone'}): {e}")
                print(stopped, flush=True)
                break
            cores = {k: (cur[2][k] - prev[2][k]) / CLK_TCK / (now - prev_t) for k in KINDS}
            prev, prev_t = cur, now
            pss, rss = cur[0], cur[1]
            s = (now - start, panel, pss, rss, cores, answer_ms)
            samples.append(s)
            t = int(s[0])
            print(f"{t // 60:>3}:{t % 60:02d}  {panel:<8}  {mib(pss['ui']):>6.0f}  {mib(pss['web']):>6.0f}"
                  f"  {mib(pss['net']):>5.0f}  {mib(pss['other']):>5.0f}  {mib(sum(pss.values())):>6.0f}"
                  f"  {mib(sum(rss.values())):>6.0f}  {sum(cores.values()):>5.2f}  {cores['ui']:>5.2f}"
                  f"  {cores['web']:>5.2f}  {answer_ms:>6.0f}", flush=True)
        seconds = time.monotonic() - start
        rate = (event_lines() - lines_at_start) / seconds
        tasks_at_end = task_records()
    finally:
        simulator.stop()
        session.close()

    if not samples:
        rows.append((title, "", "", "", "", stopped or "no sample"))
        return
    ref = min(samples, key=lambda s: abs(s[0] - REFERENCE_SECONDS))
    last = samples[-1]

    def total(s):
        return mib(sum(s[2].values()))

    rows.append((title, "", "", "", "", f"{seconds / 60:.1f} min, {rate:.0f} event lines/s appended (about twice"
                 f" that pushed), {tasks_at_start} -> {tasks_at_end} task records"))
    if stopped:
        rows.append(("  " + stopped, "", "", "", "", ""))
    row(f"memory at {ref[0] / 60:.1f} min (PSS, every process)", total(ref), "", unit="MiB")
    row("memory at the end (PSS, every process)", total(last), f"<= {TARGET} x at {ref[0] / 60:.1f} min",
        TARGET * total(ref), unit="MiB")
    row("memory end / reference", total(last) / total(ref), f"<= {TARGET}", TARGET, unit="")
    row("web process end / reference", mib(last[2]["web"]) / max(mib(ref[2]["web"]), 1e-9), "", unit="",
        note=f"{mib(ref[2]['web']):.0f} -> {mib(last[2]['web']):.0f} MiB")
    row("highest memory (PSS, every process)", max(total(s) for s in samples), "", unit="MiB")
    rss_ref, rss_last = mib(sum(ref[3].values())), mib(sum(last[3].values()))
    # PSS splits the shared libraries among every process that maps them, so another WebKit
    # program starting or ending on the machine moves it; RSS does not.
    row("RSS end / reference (every process)", rss_last / rss_ref, "", unit="",
        note=f"{rss_ref:.0f} -> {rss_last:.0f} MiB")
    cpu = [sum(s[4].values()) for s in samples]
    row("median CPU, cores (every process)", statistics.median(cpu), "", unit="",
        note=f"ui {statistics.median(s[4]['ui'] for s in samples):.2f},"
             f" web {statistics.median(s[4]['web'] for s in samples):.2f}")
    row("slowest page answer", max(s[5] for s in samples), "")


try:
    if opt.only in (None, "fixed"):
        phase("(a) fixed workspace: 10,000 task records, no new tasks", ["--tasks", "10000", "--fixed"])
    if opt.only in (None, "demo"):
        phase("(b) growing demo workspace", [])
finally:
    print()
    print_table()
