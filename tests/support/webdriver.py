"""A small client of WebKit's WebDriver (WebKitWebDriver) over its W3C JSON
protocol, for tests that drive the real talvorin window."""

import contextlib
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The characters the keyboard (Xvfb's US layout) types with Shift held.
SHIFTED = frozenset('~!@#$%^&*()_+{}|:"<>?ABCDEFGHIJKLMNOPQRSTUVWXYZ')
SHIFT = "\ue008"


def with_shift_held(text):
    """text with Shift pressed around each character typed with it, as a
    seller's keyboard sends them. WebKitWebDriver's keys carry no Shift of
    their own, and GTK's XIM input method, the default in Chinese and
    Japanese locales, reads each key again with its modifiers: without Shift,
    '"' would arrive as "'" and 'Z' as 'z'."""
    return "".join(SHIFT + c + SHIFT if c in SHIFTED else c for c in text)


class WebDriverError(Exception):
    pass


class Session:
    def __init__(self, base, session_id):
        self.base = base
        self.id = session_id

    def _call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(
            f"{self.base}/session/{self.id}{path}", data=data, method=method,
            headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return json.load(answer).get("value")
        except urllib.error.HTTPError as error:
            raise WebDriverError(f"{method} {path}: {error.read().decode(errors='replace')}")

    def script(self, source, *args):
        return self._call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        return self._call("POST", "/execute/async", {"script": source, "args": list(args)})

    def find(self, css):
        found = self._call("POST", "/element", {"using": "css selector", "value": css})
        return found[ELEMENT_KEY]

    def find_all(self, css):
        found = self._call("POST", "/elements", {"using": "css selector", "value": css})
        return [f[ELEMENT_KEY] for f in found]

    def click(self, element):
        self._call("POST", f"/element/{element}/click", {})

    def type(self, element, text):
        self._call("POST", f"/element/{element}/value", {"text": with_shift_held(text)})

    def choose_file(self, element, path):
        """Hands a file input the path, as the file chooser would."""
        self._call("POST", f"/element/{element}/value", {"text": path})

    def clear(self, element):
        self._call("POST", f"/element/{element}/clear", {})

    def text(self, element):
        return self._call("GET", f"/element/{element}/text")

    def title(self):
        return self._call("GET", "/title")

    def url(self):
        return self._call("GET", "/url")

    def screenshot(self, path):
        import base64
        with open(path, "wb") as out:
            out.write(base64.b64decode(self._call("GET", "/screenshot")))

    def close_window(self):
        return self._call("DELETE", "/window")

    def wait_for(self, condition_script, timeout=30, interval=0.2, *args):
        deadline = time.monotonic() + timeout
        while True:
            value = self.script(condition_script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise WebDriverError(f"timed out waiting for: {condition_script}")
            time.sleep(interval)


class Driver:
    """Starts WebKitWebDriver and one session that launches the program."""

    def __init__(self, program, env=None, args=("--automation",)):
        self.program = program
        self.args = list(args)
        self.env = env
        self.port = free_port()
        self.process = None
        self.session = None

    def __enter__(self):
        self.process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"], env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 20
        while True:
            try:
                with urllib.request.urlopen(f"{base}/status", timeout=2):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    self._stop()
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.1)
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.program, "args": self.args}}}}
        request = urllib.request.Request(
            f"{base}/session", data=json.dumps(capabilities).encode(), method="POST",
            headers={"Content-Type": "application/json"})
        try:
            # A launch that fails makes this hang, hence the time-out.
            with urllib.request.urlopen(request, timeout=60) as answer:
                value = json.load(answer)["value"]
        except Exception:
            self._stop()
            raise
        self.session = Session(base, value["sessionId"])
        return self.session

    def _stop(self):
        if self.process and self.process.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.process.pid, 15)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait()

    def __exit__(self, *exc):
        if self.session:
            with contextlib.suppress(Exception):
                urllib.request.urlopen(urllib.request.Request(
                    f"{self.session.base}/session/{self.session.id}", method="DELETE"), timeout=20)
        self._stop()
        return False
