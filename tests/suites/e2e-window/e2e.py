"""Drives the real quarnel-desk window through WebKitWebDriver (W3C WebDriver over HTTP)."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "bench", "common"))
import webdriver  # noqa: E402
from webdriver import PAGE, Session  # noqa: E402

DRIVER = sys.argv[1]  # http://127.0.0.1:PORT
BINARY = sys.argv[2]
X11_WINDOWS = sys.argv[3]
passed = 0
failed = 0
skipped = 0


class Skip(Exception):
    pass


def check(name, fn):
    global passed, failed
    global skipped
    try:
        fn()
        passed += 1
        print(f"ok   {name}", flush=True)
    except Skip as e:
        skipped += 1
        print(f"skip {name}: {e}", flush=True)
    except Exception as e:  # noqa: BLE001 - every failure is reported, the run goes on
        failed += 1
        print(f"FAIL {name}: {e}", flush=True)


def expect(actual, wanted, what):
    if actual != wanted:
        raise AssertionError(f"{what}: got {actual!r}, wanted {wanted!r}")


def wait_for(what, fn, timeout=20):
    return webdriver.wait_for(what, fn, timeout, interval=0.1, failure=AssertionError)


def call(method, path, body=None, timeout=30):
    return webdriver.request(DRIVER, method, path, body, timeout)


driver = Session(DRIVER, BINARY)
script, S = driver.script, driver.path


# Invokes a command through the page's injected interface and answers {ok} or {err}.
INVOKE = """
const [cmd, args, done] = arguments;
window.__QUARNEL__.invoke(cmd, JSON.stringify(args)).then(
  (text) => done({ok: JSON.parse(text)}), (err) => done({err: String(err)}));
"""


def invoke(cmd, args):
    return driver.script_async(INVOKE, cmd, args)


try:
    call("POST", S + "/timeouts", {"script": 30000, "pageLoad": 30000})
    call("POST", S + "/url", {"url": PAGE})

    def window_size():
        rect = call("GET", S + "/window/rect")
        expect((rect["width"], rect["height"]), (1280, 820), "window size")
    check("the window opens at 1280x820", window_size)

    def native_window():
        out = subprocess.run([X11_WINDOWS], capture_output=True, text=True, timeout=10).stdout
        rows = [line.split("\t") for line in out.splitlines()]
        mine = [r for r in rows if r[0] == "Tessaline"]
        if not mine:
            raise AssertionError(f"no window titled Tessaline among {rows!r}")
        expect(mine[0][3], "1", "the window carries an icon")
    check("the native window is titled Tessaline and has an icon", native_window)

    check("the page title reads Tessaline", lambda: expect(call("GET", S + "/title"), "Tessaline", "title"))

    def stylesheet_applied():
        # Served without its type, the stylesheet is refused (nosniff) and the page stays white.
        bg = script("return getComputedStyle(document.documentElement).backgroundColor;")
        expect(bg, "rgb(9, 11, 15)", "the page's background from its stylesheet")
    check("the page's script and stylesheet both load", stylesheet_applied)

    def snapshot_answered():
        # The health dot leaves "loading" once the page's own qn_snapshot answers; a snapshot
        # of the live workspace makes it live (or stale), never an error.
        state = wait_for("the page's snapshot call", lambda: (lambda s: s if s != "loading" else None)(
            script("return document.querySelector('.topbar .health-dot')?.dataset.state ?? 'loading';")))
        if state not in ("live", "stale"):
            title = script("return document.querySelector('.topbar .health-dot').title;")
            raise AssertionError(f"health dot {state!r}: {title}")
    check("the page invokes qn_snapshot and it answers", snapshot_answered)

    def frame_from_workspace():
        rail = script("return [...document.querySelectorAll('.nav-rail .nav-item')].map(b => b.textContent);")
        expect(rail, ["▣Bridgeg d", "◷Digestg a", "▤Dockg l", "AHangarg r", "↯Eventsg e", "◇Stateg s", "⌁Terminalg c"],
               "the rail")
        expect(script("return document.querySelector('.workspace-title .eyebrow').textContent;"),
               "Tessaline · Digest", "the eyebrow at start")
        # The Run pill and the work-attention chip follow the snapshot the back end serves.
        def matches():
            doc = invoke("qn_snapshot", {}).get("ok", {})
            alive, stale = doc.get("manager_alive"), doc.get("stale_seconds")
            run = "idle" if alive is not True else ("stale" if isinstance(stale, (int, float)) and stale > 900
                                                   else "kernel live")
            blocked = doc.get("queue", {}).get("blocked_total", 0)
            shown = script("""return [
              [...document.querySelectorAll('.topbar .status-pill')].find(p => p.textContent.startsWith('Run'))
                ?.querySelector('strong')?.textContent,
              document.querySelector('.work-anomaly-chip')?.textContent ?? null];""")
            wanted = [run, f"{blocked} blocked" if blocked > 0 else None]
            return shown if shown == wanted else None
        wait_for("the top bar to show the served snapshot", matches)
    check("the top bar and the rail render from the live workspace", frame_from_workspace)

    def chord(letter):
        call("POST", S + "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "g"}, {"type": "keyUp", "value": "g"},
            {"type": "keyDown", "value": letter}, {"type": "keyUp", "value": letter}]}]})
        call("DELETE", S + "/actions")

    def chord_switches():
        chord("s")
        wait_for("the State panel", lambda: script(
            "return document.querySelector('.workspace-title .eyebrow').textContent;") == "Tessaline · State")
        expect(script("return document.querySelector('.nav-item[data-active=\"true\"]').textContent;"),
               "◇Stateg s", "the active rail item")
    check("the g leader chord switches panels", chord_switches)

    def dock_renders():
        # The simulated agents hold tasks: the Dock shows them as cards in lanes, each judged.
        chord("l")
        # Cards and their count are read at one moment: the live workspace keeps changing them.
        # Lanes out of view hold only their headers until they are scrolled to.
        seen = wait_for("the Dock's cards", lambda: script("""
          const cards = [...document.querySelectorAll('.lanes-panel .lane-column .dispatch-card')];
          const lanes = [...document.querySelectorAll('.lanes-panel .lane-column')].map(l =>
            [parseInt(l.querySelector('.lane-header > span').textContent, 10), l.querySelectorAll('.dispatch-card').length]);
          return cards.length ? {count: document.querySelector('.lanes-panel .section-title > span').textContent,
            lanes, cards: cards.map(c => [c.dataset.status, c.dataset.liveness, c.querySelector('.tier-badge')?.dataset.source])}
            : null;"""))
        for status, liveness, source in seen["cards"]:
            if status not in ("claimed", "in_review", "open", "verified", "question"):
                raise AssertionError(f"a card of status {status!r}")
            if liveness not in ("LIVE", "OK_IDLE", "SUSPECT_STALL") or source not in ("hint", "authoritative", "unresolved"):
                raise AssertionError(f"a card judged {liveness!r} with a badge from {source!r}")
        expect(seen["count"], f"{sum(active for active, _ in seen['lanes'])} cards", "the card count")
        for active, drawn in seen["lanes"]:
            # A lane of more than 40 cards draws only those in its own scrolled window.
            if drawn not in (0, active) and active <= 40:
                raise AssertionError(f"a lane of {active} cards drawn with {drawn}")
    check("the Dock shows the live workspace's tasks as cards in lanes", dock_renders)

    def state_renders():
        chord("s")
        nodes = wait_for("the State nodes", lambda: (lambda n: n if n and n[0][1] == "ok" else None)(script("""
          return [...document.querySelectorAll('.state-panel .state-node')].map(n => [
            n.querySelector('.state-node-path').textContent, n.dataset.status]);""")))
        expect([path for path, _ in nodes], ["lifecycle/status.json", "backend-policy", "sprint", "quota"],
               "the four nodes")
        expect(script("""return [...document.querySelectorAll('.state-node .kv-tree[data-depth="0"] > .kv-branch')]
          .map(r => r.dataset.path).filter(p => p.startsWith('status.'));"""), ["status.header", "status.queue"],
               "the status node's open branches")
    check("the State panel shows the live snapshot as trees", state_renders)

    def hangar_renders():
        # Every agent of the snapshot is one judged card; picking one fills the drawer.
        chord("r")
        seen = wait_for("the Hangar's cards", lambda: script("""
          const cards = [...document.querySelectorAll('.agent-roster-panel .agent-card')];
          return cards.length ? {detail: document.querySelector('.agent-roster-panel > .section-title > span:last-child')
            .textContent, cards: cards.map(c => [c.querySelector('.task-id').textContent, c.dataset.tone])} : null;"""))
        expect(seen["detail"], f"{len(seen['cards'])} agents", "the roster count")
        expect(len(seen["cards"]), 17, "one card per role")
        for short, tone in seen["cards"]:
            if tone not in ("red", "amber", "live", "neutral"):
                raise AssertionError(f"{short} has the tone {tone!r}")
        picked = script("const main = document.querySelector('.agent-card-main'); main.click();"
                        "return main.querySelector('.task-id').textContent;")
        wait_for("the drawer of the picked agent", lambda: script(
            "return document.querySelector('.agent-drawer .section-title h2').textContent;") == picked)
    check("the Hangar shows every agent of the live workspace as a card", hangar_renders)

    def events_follow():
        # The live workspace keeps writing bus lines; the list grows and stays at its end.
        chord("e")
        at_end = """
          const s = document.querySelector('.event-stream');
          if (!s || document.querySelector('.tail-fab')) return null;
          const rows = +/(\\d+) virtual rows/.exec(document.querySelector('.stream-meta').textContent)[1];
          return s.scrollHeight - s.scrollTop - s.clientHeight < 72 ? rows : null;"""
        first = wait_for("the event list at its end", lambda: script(at_end))
        wait_for("newer lines with the list still at its end", lambda: (lambda n: n if n and n > first else None)(
            script(at_end)), timeout=30)
    check("the Events list follows the live workspace's new lines", events_follow)

    def push_reaches_store():
        # The receive clock carries the time the store took in the current snapshot; the
        # watcher's pushes of the changing workspace move it on.
        first = wait_for("a first snapshot", lambda: script(
            "return document.querySelector('.topbar time').getAttribute('datetime');"))
        wait_for("a pushed snapshot", lambda: (lambda t: t if t and t != first else None)(script(
            "return document.querySelector('.topbar time').getAttribute('datetime');")))
    check("a pushed event reaches the store and the top bar", push_reaches_store)

    def snapshot_from_page():
        answer = invoke("qn_snapshot", {})
        if "ok" not in answer or not isinstance(answer["ok"], dict):
            raise AssertionError(f"qn_snapshot answered {answer!r}")
    check("a command invoked from the page is answered with JSON", snapshot_from_page)

    def unknown_refused():
        for name in ["qn_nope", "QN_SNAPSHOT", "qn_snapshot "]:
            expect(invoke(name, {}), {"err": f"Command {name} not found"}, name)
    check("an unknown command is refused as not found", unknown_refused)

    def services_answered_by_the_shell():
        # The shell answers its own services; the shipped build has no update key, so its
        # updater refuses before it asks any server.
        answer = invoke("plugin:updater|check", {})
        expect(answer, {"err": "updates are refused: no update key is configured"}, "the update check")
        expect(invoke("plugin:updater|download_and_install", {}),
               {"err": "no update was offered by a previous check"}, "an install without an offer")
        expect(invoke("plugin:dialog|message", {"title": "t"}),
               {"err": "command plugin:dialog|message missing required key message"}, "a dialog without its text")
        expect(invoke("plugin:nope|x", {}), {"err": "Command plugin:nope|x not found"}, "an unknown service")
    check("the shell answers its own services from the page", services_answered_by_the_shell)

    def bad_args_refused():
        for rows in [70000, -1]:
            answer = invoke("pty_resize", {"rows": rows, "cols": 80})
            err = answer.get("err", "")
            if not err.startswith("invalid args ") or "`rows`" not in err or "`pty_resize`" not in err:
                raise AssertionError(f"rows={rows}: {answer!r}")
    check("a bad argument is refused with its invalid-args text", bad_args_refused)

    def deep_args_refused():
        # Nested far past the depth limit: refused under the argument's name, and the window
        # answers the next call (such a value used to end the process).
        answer = call("POST", S + "/execute/async", {"script": """
          const done = arguments[0];
          const deep = '['.repeat(50000) + ']'.repeat(50000);
          window.__QUARNEL__.invoke('pty_write', '{"data":' + deep + '}').then(
            (text) => done({ok: text}), (err) => done({err: String(err)}));
        """, "args": []})
        expect(answer, {"err": "invalid args `data` for command `pty_write`: nesting deeper than 512 levels"},
               "a deep argument")
        if "ok" not in invoke("qn_snapshot", {}):
            raise AssertionError("no answer after a deep argument")
    check("an argument nested too deeply is refused by name", deep_args_refused)

    def terminal_channel():
        # The terminal's output comes back over an output channel, in order: the shell echoes
        # the line typed, then prints the computed value.
        answer = call("POST", S + "/execute/async", {"script": """
          const done = arguments[0];
          const shell = window.__QUARNEL__;
          const bytes = [];
          const id = shell.channel((text) => bytes.push(...JSON.parse(text)));
          const text = () => new TextDecoder().decode(new Uint8Array(bytes));
          const call = (cmd, args) => shell.invoke(cmd, JSON.stringify(args));
          call('pty_open', {channel: {__channel: id}, rows: 24, cols: 80})
            .then(() => call('pty_write', {data: Array.from(new TextEncoder().encode('echo qn-e2e-$((6*7))\\r'))}))
            .then(() => {
              const started = Date.now();
              const poll = () => {
                if (/qn-e2e-42/.test(text()) || Date.now() - started > 15000) {
                  call('pty_close', {}).finally(() => done(text()));
                } else setTimeout(poll, 50);
              };
              poll();
            }, (err) => done('failed: ' + err));
        """, "args": []})
        if answer == "failed: Command pty_open not found":
            raise Skip("this build has no terminal commands")
        if "qn-e2e-42" not in answer:
            raise AssertionError(f"terminal output {answer[-300:]!r}")
        if answer.find("qn-e2e-$((6*7))") > answer.find("qn-e2e-42"):
            raise AssertionError(f"output out of order: {answer[-300:]!r}")
    check("a terminal's output arrives over its channel in order", terminal_channel)

    def press(keys):
        actions = []
        for key in keys:
            actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        call("POST", S + "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        call("DELETE", S + "/actions")

    def show_panel(label):
        script("[...document.querySelectorAll('.nav-item')].find(b => b.textContent.includes(arguments[0])).click();",
               label)
        wait_for(f"the {label} panel", lambda: script(
            "return document.querySelector('.workspace-title .eyebrow').textContent;") == f"Tessaline · {label}")

    def terminal_panel_echo():
        # The panel opens its own shell; what is typed reaches it as keys, and its answer is
        # read back from the widget's screen.
        show_panel("Terminal")
        screen = "return document.querySelector('.terminal-host .xterm-rows')?.innerText ?? '';"
        error = "return document.querySelector('.terminal-error')?.textContent ?? '';"
        started = wait_for("a prompt or a failure", lambda: script(error) or script(screen).strip())
        if script(error) == "Terminal backend unavailable: Command pty_open not found":
            raise Skip("the back end of this build has no terminal (pty_open not found)")
        if script(error):
            raise AssertionError(f"the terminal did not open: {started!r}")
        host = call("POST", S + "/element", {"using": "css selector", "value": ".terminal-host"})
        call("POST", S + f"/element/{next(iter(host.values()))}/click", {})
        press(list("echo hi") + ["\uE007"])
        def answered():
            lines = [line.replace("\xa0", " ").strip() for line in script(screen).splitlines()]
            typed = [i for i, line in enumerate(lines) if line.endswith("echo hi")]
            return typed and "hi" in lines[typed[0] + 1:]
        wait_for("hi on its own line after the command", answered)
        show_panel("Digest")
    check("typing echo hi in the Terminal panel shows hi on its screen", terminal_panel_echo)

    def terminal_first_size():
        # A freshly opened terminal's shell starts with the rows the panel holds: as many whole
        # rows as fit between the widget's top and the host's bottom, less the 6 px below it.
        show_panel("Terminal")
        screen = "return document.querySelector('.terminal-host .xterm-rows')?.innerText ?? '';"
        wait_for("the shell's prompt", lambda: script(screen).strip())
        room = script("""
          const host = document.querySelector('.terminal-host').getBoundingClientRect();
          const top = document.querySelector('.terminal-screen').getBoundingClientRect().top;
          const cell = document.querySelector('.terminal-host .xterm-rows > div').getBoundingClientRect().height;
          return {rows: Math.floor((host.bottom - 6 - top) / cell), cell};""")
        host = call("POST", S + "/element", {"using": "css selector", "value": ".terminal-host"})
        call("POST", S + f"/element/{next(iter(host.values()))}/click", {})
        press(list("stty size") + ["\uE007"])
        def size():
            for line in script(screen).splitlines():
                words = line.replace("\xa0", " ").split()
                if len(words) == 2 and all(w.isdigit() for w in words):
                    return [int(w) for w in words]
            return None
        rows, _cols = wait_for("the answer of stty size", size)
        expect(rows, room["rows"], f"the shell's rows (cells of {room['cell']} px)")
        show_panel("Digest")
    check("a freshly opened terminal's shell has the rows its panel holds", terminal_first_size)

    def bridge_and_bands():
        # The Bridge, the strip and the footer from the live workspace: the simulated team keeps
        # every tile filled and spends on every provider it runs.
        show_panel("Bridge")
        figures = wait_for("the Bridge's figures", lambda: (lambda f: f if f and "-" not in f else None)(script(
            "return [...document.querySelectorAll('.dashboard-panel .summary-tile strong, "
            ".dashboard-panel .summary-pill strong')].map(e => e.textContent);")))
        expect(len(figures), 8, "the Bridge's tiles and pills")
        if not figures[3].endswith("%"):
            raise AssertionError(f"progress reads {figures[3]!r}")
        providers = set(invoke("qn_snapshot", {}).get("ok", {}).get("cost", {}).get("by_provider_8h", {}))
        footer = script("""const f = document.querySelector('.cost-panel');
          return [f.dataset.health, [...f.querySelectorAll('.provider-cost-chip')].map(c => c.firstChild.textContent)];""")
        if footer[0] in ("loading", "unavailable") or set(footer[1]) != providers:
            raise AssertionError(f"the footer {footer!r} for providers {sorted(providers)!r}")
        strip = wait_for("a backend-health answer", lambda: script("""const s = document.querySelector('.backend-health');
          return s.querySelector('.backend-health-list, .backend-health-retry') ? [s.dataset.loud, s.innerText] : null;"""))
        if "qn_backend_health not found" in strip[1]:
            raise Skip("the back end of this build has no backend health (qn_backend_health not found)")
        chips = script("return [...document.querySelectorAll('.backend-chip')].map(c => c.dataset.state);")
        if not chips or any(c not in ("healthy", "degraded", "unreachable", "disabled_by_policy", "unknown") for c in chips):
            raise AssertionError(f"the strip's chips {chips!r}: {strip[1]!r}")
    check("the Bridge, the backend-health strip and the cost footer show the live workspace", bridge_and_bands)

    def digest_after_focus():
        # Coming back to the window reads the digest again and marks it seen.
        show_panel("Digest")
        panel = """const p = document.querySelector('.digest-panel');
          return p && !p.querySelector('.digest-skeleton') ? p.innerText : null;"""
        shown = wait_for("the digest panel", lambda: script(panel))
        if "Couldn't read qn_digest.\nCommand qn_digest not found" in shown:
            raise Skip("the back end of this build has no digest (qn_digest not found)")
        field = lambda name: script("""const dt = [...document.querySelectorAll('.digest-watermark dt')]
            .find(d => d.textContent === arguments[0]); return dt?.nextElementSibling.textContent ?? null;""", name)
        before = wait_for("a loaded digest", lambda: field("loaded"))
        time.sleep(1.1)  # the load time is shown to the second
        script("window.dispatchEvent(new Event('focus'));")
        wait_for("the digest read again", lambda: field("loaded") not in (None, before))
        expect(script("return document.querySelectorAll('.digest-metric').length;"), 6, "the digest tiles")
        marked = field("marked")
        if marked in (None, "-", "not marked this focus"):
            raise AssertionError(f"the watermark after the focus reads {marked!r}")
    check("the Digest reads and marks the digest after a focus", digest_after_focus)

    def inline_script_blocked():
        ran = script("""
          window.__inlineRan = false;
          const s = document.createElement('script');
          s.textContent = 'window.__inlineRan = true;';
          document.head.appendChild(s);
          return window.__inlineRan;""")
        expect(ran, False, "an inline script under the page's policy")
    check("the page's policy refuses inline script", inline_script_blocked)

    def foreign_navigation_refused():
        script("window.location.href = 'https://example.invalid/';")
        time.sleep(0.5)
        expect(call("GET", S + "/url"), PAGE, "the page after a foreign navigation")
    check("navigation to another origin is refused", foreign_navigation_refused)

    def forged_token_refused():
        answer = call("POST", S + "/execute/async", {"script": """
          const done = arguments[0];
          window.webkit.messageHandlers.quarnel.postMessage(
            JSON.stringify({token: 'forged', cmd: 'qn_snapshot', args: {}})).then(done, (e) => done('rejected ' + e));
        """, "args": []})
        if not isinstance(answer, str) or not answer.startswith("e"):
            raise AssertionError(f"a message without the page's token answered {answer!r}")
    check("a message without the page's token is refused", forged_token_refused)
finally:
    try:
        call("DELETE", S, timeout=20)
    except Exception as e:  # noqa: BLE001
        print(f"closing the session failed: {e}", flush=True)

print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
sys.exit(1 if failed else 0)
