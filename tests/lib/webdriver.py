"""W3C WebDriver over HTTP, as WebKitWebDriver speaks it: the one client through which the
end-to-end suite and the interface benchmark drive the real window."""
import json
import time
import urllib.error
import urllib.request

PAGE = "quarnel://localhost/index.html"


class WebDriver:
    """One session of the driver at `url`, running the window program at `binary`."""

    def __init__(self, url, binary, start_timeout=60, call_timeout=30):
        self.url = url
        self.call_timeout = call_timeout
        session = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}, timeout=start_timeout)
        self.path = f"/session/{session['sessionId']}"

    def call(self, method, path, body=None, timeout=None):
        """Sends one command; answers its value, raises RuntimeError with the driver's answer."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout or self.call_timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read()[:400]!r}") from None

    def script(self, body, *args):
        return self.call("POST", self.path + "/execute/sync", {"script": body, "args": list(args)})

    def script_async(self, body, *args):
        """Runs a script that ends by calling its last argument with the answer."""
        return self.call("POST", self.path + "/execute/async", {"script": body, "args": list(args)})

    def close(self):
        try:
            self.call("DELETE", self.path)
        except Exception:  # noqa: BLE001 - the caller ends the driver anyway
            pass


def wait_for(what, fn, timeout=20, interval=0.1, failure=AssertionError):
    """Polls fn until it answers something truthy and returns it; raises `failure` at the limit."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(interval)
    raise failure(f"timed out waiting for {what} (last: {last!r})")
