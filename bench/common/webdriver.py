"""W3C WebDriver over HTTP for what drives the real window (WebKitWebDriver): the benchmarks and
the end-to-end suite."""
import json
import time
import urllib.error
import urllib.request

PAGE = "quarnel://localhost/index.html"


def request(base, method, path, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"{}").get("value")
    except urllib.error.HTTPError as e:
        raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:400]!r}") from None


def window_arguments(ap):
    """The options every window benchmark's driver script takes from its run script."""
    ap.add_argument("--driver", required=True)
    ap.add_argument("--driver-pid", type=int, required=True)
    ap.add_argument("--binary", required=True)


def wait_for(what, fn, timeout, interval=0.2, failure=SystemExit):
    """Polls fn until it answers something truthy and returns it; raises `failure` at the limit."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(interval)
    raise failure(f"timed out waiting for {what} (last: {last!r})")


class Session:
    """One automation session of the window program at `binary`."""

    def __init__(self, driver, binary):
        self.driver = driver
        self.id = request(driver, "POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}, timeout=120)["sessionId"]
        self.path = f"/session/{self.id}"

    def call(self, method, path="", body=None, timeout=60):
        return request(self.driver, method, self.path + path, body, timeout)

    def script(self, body, *args):
        return self.call("POST", "/execute/sync", {"script": body, "args": list(args)})

    def script_async(self, body, *args):
        return self.call("POST", "/execute/async", {"script": body, "args": list(args)})

    def close(self):
        try:
            self.call("DELETE", timeout=20)
        except Exception:  # noqa: BLE001 - the run script ends the driver anyway
            pass
