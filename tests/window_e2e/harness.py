"""Shared parts of the end-to-end tests of the real talvorin window: a private
desktop (home directory, D-Bus session with a keyring, a recording handler for
web links), the local stand-in of the generation service, a small PNG writer,
screenshots, and helpers that find elements by their visible text."""

import contextlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from webdriver import WebDriverError  # noqa: E402
from locales import in_locale  # noqa: E402

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RESULTS_DIR = os.environ.get(
    "TALVORIN_E2E_RESULTS", os.path.join(SOURCE_DIR, "test-results", "window-e2e"))


def stop_process_group(process, timeout=10):
    """Ends a process started with start_new_session=True and everything in its
    group: SIGTERM first, SIGKILL when it does not end in time."""
    if process is None:
        return
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    else:
        # The leader is gone; stragglers of its group may not be.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(process.pid, signal.SIGKILL)


def read_line_with_timeout(stream, timeout, what):
    """Reads one line from a pipe, giving up after timeout seconds."""
    import selectors
    selector = selectors.DefaultSelector()
    selector.register(stream, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    line = b""
    try:
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                raise AssertionError(f"{what} printed no line within {timeout} s")
            chunk = os.read(stream.fileno(), 1)
            if not chunk:
                raise AssertionError(f"{what} closed its output: {line!r}")
            line += chunk
    finally:
        selector.close()
    return line.decode(errors="replace").strip()


class PrivateDesktop:
    """A home directory of its own, a private D-Bus session bus with an unlocked
    gnome-keyring (Secret Service) in it, and a recording handler installed as
    the default application for http and https links."""

    RECORDER_ID = "talvorin-test-url-recorder.desktop"

    def __init__(self, root):
        self.root = root
        self.home = os.path.join(root, "home")
        self.data = os.path.join(self.home, ".local", "share")
        self.config = os.path.join(self.home, ".config")
        self.cache = os.path.join(self.home, ".cache")
        self.runtime = os.path.join(root, "runtime")
        self.opened_log = os.path.join(root, "opened-urls.txt")
        self.bus = None
        self.keyring = None
        self.bus_address = None

    def __enter__(self):
        for path in (self.data, self.config, self.cache):
            os.makedirs(path, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self._install_url_recorder()
        try:
            self._start_bus()
            self._start_keyring()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        stop_process_group(self.keyring)
        stop_process_group(self.bus)
        if self.bus is not None:
            self.bus.stdout.close()
        self.keyring = self.bus = None
        return False

    @property
    def env(self):
        env = dict(os.environ)
        # Nothing of the surrounding desktop may leak in: no session bus, no
        # keyring control socket, no browser choice.
        for name in ("GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK", "BROWSER", "XDG_DATA_DIRS_EXTRA"):
            env.pop(name, None)
        env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": self.data,
            "XDG_CONFIG_HOME": self.config,
            "XDG_CACHE_HOME": self.cache,
            "XDG_RUNTIME_DIR": self.runtime,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address or "disabled:",
            "NO_AT_BRIDGE": "1",
        })
        return in_locale(env)

    def _install_url_recorder(self):
        script = os.path.join(self.root, "record-url")
        with open(script, "w") as out:
            out.write("#!/bin/sh\n"
                      "# Stands in for the web browser: notes every link it is asked to open.\n"
                      f"printf '%s\\n' \"$1\" >> '{self.opened_log}'\n")
        os.chmod(script, 0o755)
        applications = os.path.join(self.data, "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, self.RECORDER_ID), "w") as out:
            out.write("[Desktop Entry]\nType=Application\nName=Link recorder\n"
                      f"Exec={script} %u\nNoDisplay=true\n"
                      "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(self.config, "mimeapps.list"), "w") as out:
            out.write("[Default Applications]\n"
                      f"x-scheme-handler/http={self.RECORDER_ID}\n"
                      f"x-scheme-handler/https={self.RECORDER_ID}\n")

    def _start_bus(self):
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env,
            start_new_session=True)
        self.bus_address = read_line_with_timeout(self.bus.stdout, 20, "dbus-daemon")
        if not self.bus_address.startswith("unix:"):
            raise AssertionError(f"unexpected bus address {self.bus_address!r}")

    def _start_keyring(self):
        # --unlock reads the login keyring's password, here an empty line, and
        # creates that keyring as the default collection.
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=self.env, start_new_session=True)
        self.keyring.stdin.write(b"\n")
        self.keyring.stdin.close()
        # Ready when our daemon owns the Secret Service's name. Asking for the
        # owner starts nothing, unlike a call to the service, which would let
        # the bus start a keyring of its own if ours were not there yet.
        deadline = time.monotonic() + 20
        while True:
            owner = subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                 "string:org.freedesktop.secrets"],
                env=self.env, capture_output=True, text=True, timeout=20)
            if "boolean true" in owner.stdout:
                break
            if self.keyring.poll() is not None:
                raise AssertionError("gnome-keyring-daemon ended at start")
            if time.monotonic() > deadline:
                raise AssertionError(f"the Secret Service did not come up: {owner.stderr}")
            time.sleep(0.2)

    def secret_items(self, **attributes):
        """Items of the keyring with these attributes, as dictionaries of the
        fields that secret-tool prints (label, secret, schema, attribute.*)."""
        args = ["secret-tool", "search", "--all", "--unlock"]
        for name, value in attributes.items():
            args += [name, value]
        found = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=30)
        items, current = [], None
        for line in (found.stdout + found.stderr).splitlines():
            if line.startswith("[/"):
                current = {}
                items.append(current)
            elif current is not None and " = " in line:
                key, value = line.split(" = ", 1)
                current[key.strip()] = value
        return items

    def opened_urls(self):
        try:
            with open(self.opened_log, encoding="utf-8") as log:
                return [line.rstrip("\n") for line in log if line.strip()]
        except FileNotFoundError:
            return []


class StandInService:
    """The local stand-in of the generation service on a fixed loopback port."""

    def __init__(self, program, port, data_dir, extra_args=()):
        self.program = program
        self.port = port
        self.data_dir = data_dir
        self.extra_args = list(extra_args)
        self.process = None
        self.base = f"http://127.0.0.1:{port}"
        self.log_path = os.path.join(data_dir, "..", "devservice.log")

    def __enter__(self):
        os.makedirs(self.data_dir, exist_ok=True)
        self.process = subprocess.Popen(
            [self.program, "--port", str(self.port), "--data-dir", self.data_dir] + self.extra_args,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            line = read_line_with_timeout(self.process.stdout, 30, "talvorin-devservice")
            expected = f"talvorin-devservice listening on {self.base}"
            if line != expected:
                raise AssertionError(f"talvorin-devservice said {line!r}, expected {expected!r}"
                                     " (is the port taken?)")
        except BaseException:
            stop_process_group(self.process)
            raise
        return self

    def __exit__(self, *exc):
        stop_process_group(self.process)
        self.process.stdout.close()
        return False

    def call(self, method, path, token=None, body=None):
        data = None if body is None else json.dumps(body).encode()
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        request = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, json.load(answer)
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"null")

    def sign_in(self, account, password):
        status, answer = self.call("POST", "/api/auth/login",
                                   body={"account": account, "password": password})
        if status != 200:
            raise AssertionError(f"the stand-in refused the sign-in: {status} {answer}")
        return answer


def write_png(path, width, height, colour_at):
    """Writes an 8-bit RGB PNG whose pixel (x, y) has colour colour_at(x, y)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(colour_at(x, y))

    def chunk(kind, payload):
        body = kind + payload
        return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(bytes(rows), 9)))
        out.write(chunk(b"IEND", b""))


# Resolves after the page has painted twice more.
NEXT_FRAMES = ("const done = arguments[arguments.length - 1];"
               " requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")


# WebDriver's screenshot waits for the window's next presentation, which a
# page that paints nothing new (no caret, no animation) never brings while
# compositing is off: so that it comes, a pixel too faint to see (alpha 1/255)
# is repainted every frame while the screenshot is taken.
START_REPAINTING = """
const dot = document.createElement('div');
dot.id = '__talvorin_repaint';
dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;'
  + 'z-index:2147483647';
document.documentElement.appendChild(dot);
let odd = false;
const tick = () => {
  if (!dot.isConnected) return;
  odd = !odd;
  dot.style.background = odd ? 'rgba(0,0,0,0.004)' : 'rgba(0,0,0,0)';
  requestAnimationFrame(tick);
};
tick();
"""
STOP_REPAINTING = "document.getElementById('__talvorin_repaint')?.remove()"


class Screenshots:
    """Numbered screenshots of one test run in test-results/window-e2e/<name>/."""

    def __init__(self, name):
        self.dir = os.path.join(RESULTS_DIR, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir, exist_ok=True)
        self.count = 0

    def take(self, page, label):
        self.count += 1
        path = os.path.join(self.dir, f"{self.count:02d}-{label}.png")
        try:
            # What the page holds now is painted only after the next frames.
            page.async_script(NEXT_FRAMES)
            page.script(START_REPAINTING)
            try:
                page.screenshot(path)
            finally:
                page.script(STOP_REPAINTING)
        except Exception as error:  # a failed screenshot must not hide the real failure
            print(f"screenshot {label} failed: {error}", file=sys.stderr)
        return path


# Scripts run in the page. Element references that a script returns come back
# as WebDriver element ids, so the clicks below are real pointer clicks.
FIND_BY_TEXT = """
const [selector, text, exact] = arguments;
const norm = (s) => s.replace(/\\s+/g, ' ').trim();
for (const el of document.querySelectorAll(selector)) {
  const t = norm(el.textContent || '');
  if (exact ? t === text : t.includes(text)) return el;
}
return null;
"""


def find_by_text(page, selector, text, exact=False, timeout=30):
    """Waits until an element matching selector shows text; returns its id."""
    deadline = time.monotonic() + timeout
    while True:
        found = page.script(FIND_BY_TEXT, selector, text, exact)
        if found:
            return found[next(iter(found))]
        if time.monotonic() > deadline:
            raise WebDriverError(f"no {selector} with text {text!r} within {timeout} s; "
                                 f"page text: {body_text(page)[:600]!r}")
        time.sleep(0.2)


def control_labelled(page, text, timeout=30):
    """Waits until a form control whose label element reads text is there;
    returns its id."""
    found = page.wait_for(
        "const label = [...document.querySelectorAll('label')]"
        ".find((l) => l.textContent.replace(/\\s+/g, ' ').trim() === arguments[0]);"
        " return label && label.control ? {found: label.control} : null", timeout, 0.2, text)
    element = found["found"]
    return element[next(iter(element))]


def text_of(page, selector):
    """The rendered text of the first element matching selector (None if none)."""
    return page.script("const el = document.querySelector(arguments[0]);"
                       " return el ? el.innerText.trim() : null", selector)


def body_text(page):
    with contextlib.suppress(Exception):
        return page.script("return document.body.innerText")
    return ""


def wait_for_text(page, text, timeout=30):
    """Waits until the page's visible text holds text."""
    deadline = time.monotonic() + timeout
    while True:
        current = body_text(page)
        if text in current:
            return current
        if time.monotonic() > deadline:
            raise WebDriverError(f"{text!r} did not appear within {timeout} s; "
                                 f"page text: {current[:800]!r}")
        time.sleep(0.2)


def service_port(url):
    """The port the stand-in service must listen on for this build, whose
    service URL must be on loopback."""
    match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/?", url or "")
    if not match:
        raise AssertionError(
            f"this build's service URL is {url!r}; the window test needs a build "
            "configured with -DTALVORIN_SERVICE_URL=http://127.0.0.1:<port>")
    return int(match.group(1))


def temp_root(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def program_pid(driver, program):
    """The talvorin process that WebKitWebDriver started."""
    target = os.path.realpath(program)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if (os.path.realpath(f"/proc/{entry}/exe") == target
                    and os.getpgid(int(entry)) == driver.process.pid):
                return int(entry)
        except OSError:
            continue
    raise AssertionError("the program's process was not found")


# The web view commits local storage to disk shortly after a change, not at
# once: what changed in about the last second before a hard kill may be lost.
STORAGE_COMMIT_SECONDS = 1.5


def kill_program(driver, program):
    """Ends the program at once, as a crash or kill -9 would, once what it
    last wrote to local storage is on disk."""
    pid = program_pid(driver, program)
    time.sleep(STORAGE_COMMIT_SECONDS)
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 20
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as stat:
            if stat.read().split(") ")[1].startswith("Z"):
                break
        time.sleep(0.1)
