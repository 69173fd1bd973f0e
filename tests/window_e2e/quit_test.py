"""Quitting the real window while host commands are still at work: the process
ends at once with status 0, whatever the workers were waiting on, and nothing
is reported after the event loop has ended."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import PrivateDesktop  # noqa: E402
from update_harness import install_bundle  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from display import run_with_display  # noqa: E402
from webdriver import Driver  # noqa: E402
from x11_windows import wait_for_window  # noqa: E402

PROGRAM = os.environ["TALVORIN_PROGRAM"]
TITLE = "泊舟狸 · Talvorin"
# Far more than a quit may take, far less than the waits it must cut short
# (the D-Bus call's 25 s, a stalled transfer's minutes).
QUIT_LIMIT = 5.0


class StallingProxy:
    """A proxy that takes connections and never answers them."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen()
        self.port = self.server.getsockname()[1]
        self.held = []
        self.accepted = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            self.held.append(connection)
            self.accepted.set()

    def close(self):
        self.server.close()
        for connection in self.held:
            connection.close()


class QuitWhileWorking(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="talvorin-quit-")
        self.status_path = os.path.join(self.root, "status")
        self.stderr_path = os.path.join(self.root, "stderr")
        self.wrapper = os.path.join(self.root, "talvorin-wrapper")

    def write_wrapper(self, program=PROGRAM):
        # Launched by WebDriver, the program is not our child: this wrapper
        # notes how it ended.
        with open(self.wrapper, "w") as out:
            out.write("#!/bin/sh\n"
                      f"'{program}' \"$@\" 2>'{self.stderr_path}'\n"
                      f"echo $? >'{self.status_path}.tmp'\n"
                      f"mv '{self.status_path}.tmp' '{self.status_path}'\n")
        os.chmod(self.wrapper, 0o755)

    def quit_and_wait(self, env):
        window = wait_for_window(TITLE, env=env)
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, env=env)
        start = time.monotonic()
        subprocess.run(["xdotool", "key", "ctrl+q"], check=True, env=env)
        while not os.path.exists(self.status_path):
            elapsed = time.monotonic() - start
            if elapsed > QUIT_LIMIT:
                self.fail(f"the process did not end within {QUIT_LIMIT} s of the quit")
            time.sleep(0.05)
        with open(self.status_path) as status, open(self.stderr_path) as stderr:
            return int(status.read()), stderr.read()

    def assert_clean_end(self, status, stderr):
        self.assertEqual(status, 0, stderr)
        for marker in ("CRITICAL", "WARNING", "Segmentation", "terminate called"):
            self.assertNotIn(marker, stderr)

    def test_quit_during_a_stalled_update_check(self):
        proxy = StallingProxy()
        try:
            with PrivateDesktop(os.path.join(self.root, "desktop")) as desktop:
                env = desktop.env
                # Only an installed bundle looks for updates.
                _, executable = install_bundle(None, PROGRAM, "0.1.6", self.root)
                self.write_wrapper(executable)
                with Driver(self.wrapper, env=env) as page:
                    page.wait_for("return document.readyState === 'complete'"
                                  " && typeof window.__TALVORIN__ === 'object'")
                    page.script("window.__TALVORIN__.invoke('plugin:updater|check',"
                                " {proxy: arguments[0]}); return true",
                                f"http://127.0.0.1:{proxy.port}")
                    self.assertTrue(proxy.accepted.wait(30), "the update check never started")
                    status, stderr = self.quit_and_wait(env)
                self.assert_clean_end(status, stderr)
        finally:
            proxy.close()

    def test_quit_during_a_credential_write(self):
        with PrivateDesktop(os.path.join(self.root, "desktop")) as desktop:
            env = desktop.env
            self.write_wrapper()
            with Driver(self.wrapper, env=env) as page:
                page.wait_for("return document.readyState === 'complete'"
                              " && typeof window.__TALVORIN__ === 'object'")
                # A keyring that no longer answers: the write waits on D-Bus.
                os.kill(desktop.keyring.pid, signal.SIGSTOP)
                try:
                    page.script("window.__TALVORIN__.invoke('plugin:credentials|set',"
                                " {token: 'written-while-quitting'}); return true")
                    time.sleep(0.5)
                    status, stderr = self.quit_and_wait(env)
                finally:
                    os.kill(desktop.keyring.pid, signal.SIGCONT)
            self.assert_clean_end(status, stderr)


if __name__ == "__main__":
    run_with_display()
