"""Drives the Terminal panel of the benchmark's window and prints the terminal's figures."""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from memory import window_pss_mib  # noqa: E402
from table import print_table, row, rows  # noqa: E402
from webdriver import PAGE, Session, wait_for, window_arguments  # noqa: E402

ap = argparse.ArgumentParser()
window_arguments(ap)
ap.add_argument("--bare-kib", type=float, required=True)
ap.add_argument("--quick", action="store_true")
opt = ap.parse_args()

LINES = 200000
ROUNDS = 2 if opt.quick else 5
KEYS = 20 if opt.quick else 60
IDLE_SECONDS = 5 if opt.quick else 15
PANELS = ["Bridge", "Digest", "Dock", "Hangar", "Events", "State", "Terminal"]

# Helpers installed once in the page. `shown(text)` resolves at the end of the frame that
# paints the first parse after which the widget's screen holds `text` as a whole line above
# the cursor (`above`) or at the end of the cursor's line: the message posted from the next
# animation frame is handled after that frame has painted. `record` keeps every byte array the
# widget is given, so the same bytes can be written to it again directly.
SETUP = """
const term = window.__QUARNEL_BENCH_PROBE__?.terminal;
if (!term) return false;
if (window.__termBench?.term === term) return true;
const b = window.__termBench = {term, record: null, arrivals: []};
const write = term.write.bind(term);
term.write = (data, callback) => {
  b.arrivals.push(performance.now());
  if (b.record && typeof data !== 'string') b.record.push(data);
  write(data, callback);
};
const line = (y) => (term.buffer.active.getLine(y)?.translateToString(true) ?? '').trimEnd();
b.holds = (text, above) => {
  const buf = term.buffer.active, cursor = buf.baseY + buf.cursorY;
  if (!above) return line(cursor).endsWith(text);
  for (let y = cursor; y >= Math.max(0, cursor - 3); --y) if (line(y) === text) return true;
  return false;
};
b.shown = (text, above) => new Promise((resolve) => {
  const painted = () => requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => resolve(performance.now());
    ch.port2.postMessage(0);
  });
  const sub = term.onWriteParsed(() => { if (b.holds(text, above)) { sub.dispose(); painted(); } });
});
return true;
"""
# bash's prompt ends in "$ " ("# " for root); lines are read with their trailing blanks cut.
PROMPT = "const b = window.__termBench; return b.holds('$', false) || b.holds('#', false);"
# Types the command, then answers the time to the paint of its last line and the bytes the
# widget was given up to then.
SHELL_RUN = """
const [lines, done] = arguments;
const b = window.__termBench;
b.term.clear();
b.record = [];
b.arrivals = [];
const shown = b.shown(String(lines), true);
const t0 = performance.now();
b.term.input('seq 1 ' + lines + '\\r', true);
shown.then((t1) => {
  const parts = b.record; b.record = null;
  b.replay = parts;
  done({ms: t1 - t0, bytes: parts.reduce((n, p) => n + p.length, 0), writes: parts.length,
        first: b.arrivals[0] - t0, last: b.arrivals[b.arrivals.length - 1] - t0});
});
"""
# The same bytes written to the same widget directly, all queued at once, in one write (the
# rendering floor: the widget parses it in one go and paints once) or in pieces of 4096 bytes,
# the largest chunk the shell's side sends (the widget then parses in time slices and paints
# between them, as it does while a stream arrives).
DIRECT_RUN = """
const [lines, piece, done] = arguments;
const b = window.__termBench;
const all = new Uint8Array(b.replay.reduce((n, p) => n + p.length, 0));
let at = 0;
for (const p of b.replay) { all.set(p, at); at += p.length; }
b.term.reset();
const shown = b.shown(String(lines), true);
const t0 = performance.now();
const step = piece || all.length;
for (let i = 0; i < all.length; i += step) b.term.write(all.subarray(i, i + step));
shown.then((t1) => done({ms: t1 - t0}));
"""
# One key typed into the widget, timed to the paint of its echo.
KEY = """
const [typed, done] = arguments;
const b = window.__termBench;
const shown = b.shown(typed, false);
b.arrivals = [];
const t0 = performance.now();
b.term.input(typed.slice(-1), true);
shown.then((t1) => done({ms: t1 - t0, arrived: b.arrivals[0] - t0}));
"""
# The same echo written to the widget directly, timed to its paint: the echo's floor.
KEY_DIRECT = """
const [typed, done] = arguments;
const b = window.__termBench;
const shown = b.shown(typed, false);
const t0 = performance.now();
b.term.write(typed.slice(-1));
shown.then((t1) => done(t1 - t0));
"""
SHOW = """
[...document.querySelectorAll('.nav-rail .nav-item')].find((b) => b.textContent.includes(arguments[0])).click();
"""

session = Session(opt.driver, opt.binary)
script = session.script
try:
    session.call("POST", "/timeouts", {"script": 120000, "pageLoad": 30000})
    session.call("POST", "/url", {"url": PAGE})
    wait_for("the page", lambda: script("return !!document.querySelector('.nav-rail');"), 60)
    # Every panel built once, then the window left idle on the live workspace; measured first,
    # before the terminal has been flooded. The last panel shown is the Terminal.
    for panel in PANELS:
        script(SHOW, panel)
        time.sleep(2)
    time.sleep(IDLE_SECONDS)
    bare = opt.bare_kib / 1024
    idle = window_pss_mib(opt.binary, opt.driver_pid)
    rows.append((f"memory, every panel built, {IDLE_SECONDS} s idle", "", "", "", "", ""))
    row("window (program and web processes, PSS)", idle, f"<= 1.3 x bare ({bare:.0f} MiB)", 1.3 * bare, unit="MiB")
    row("window / bare window", idle / bare, "<= 1.3", 1.3, unit="")

    wait_for("the terminal widget", lambda: script(SETUP), 30)
    error = script("return document.querySelector('.terminal-error')?.textContent ?? '';")
    if error:
        raise SystemExit(error)
    try:
        wait_for("the shell's prompt", lambda: script(PROMPT), 30)
    except SystemExit:
        print(script("return document.querySelector('.terminal-host .xterm-rows')?.innerText;"))
        raise

    echo = []
    typed = ""
    for i in range(KEYS):
        typed += "abcdefghijklmnopqrstuvwxyz"[i % 26]
        echo.append(session.script_async(KEY, typed))
    script("window.__termBench.term.input('\\x15', true);")  # the line is cleared unrun
    wait_for("the cleared line", lambda: script(PROMPT), 30, 0.05)
    echo_floor = [session.script_async(KEY_DIRECT, "x" * (i + 1)) for i in range(KEYS)]
    script("window.__termBench.term.write('\\r\\x1b[K');")

    shell, direct, pieces, arrivals = [], [], [], []
    for _ in range(ROUNDS):
        r = session.script_async(SHELL_RUN, LINES)
        wait_for("the prompt after seq", lambda: script(PROMPT), 30, 0.05)
        shell.append(r["ms"])
        arrivals.append((r["first"], r["last"]))
        direct.append(session.script_async(DIRECT_RUN, LINES, 0)["ms"])
        pieces.append(session.script_async(DIRECT_RUN, LINES, 4096)["ms"])

    floor = statistics.median(direct)
    through = statistics.median(shell)
    rows.append((f"seq 1 {LINES} in the panel's shell, {ROUNDS} rounds", "", "", "", "",
                 f"{r['bytes']} bytes in {r['writes']} widget writes"))
    row("shell to last line painted (median)", through, f"<= 1.5 x floor ({1.5 * floor:.0f} ms)", 1.5 * floor)
    row("same bytes written directly, one write (floor)", floor, "")
    row("same bytes written directly, 4096-byte writes", statistics.median(pieces), "")
    row("first bytes given to the widget", statistics.median(a[0] for a in arrivals), "")
    row("last bytes given to the widget", statistics.median(a[1] for a in arrivals), "")
    row("shell / floor", through / floor, "<= 1.5", 1.5, unit="")
    rows.append((f"typed keys, {KEYS}", "", "", "", "", ""))
    row("key to echo painted (median)", statistics.median(e["ms"] for e in echo), "<= 30 ms", 30)
    row("key to echo painted (worst)", max(e["ms"] for e in echo), "")
    row("key to echo given to the widget (median)", statistics.median(e["arrived"] for e in echo), "")
    row("same echo written directly (median)", statistics.median(echo_floor), "", note="the widget's own paint")

finally:
    print_table()
    session.close()
