"""The update from end to end in the real talvorin window: the program, built
as 0.1.6 and installed as an application bundle in a temporary folder, finds
0.1.7 on a loopback HTTPS feed made by the release tooling, downloads it with
progress, installs it and restarts into the new bundle's executable. With a
tampered archive the offer comes back and the installed bundle is unchanged.

The builds, keys and certificates come from update_builds.py (the CTest
fixture window_e2e_update_builds); TALVORIN_UPDATE_WORK names its directory.
Screenshots go to test-results/window-e2e/update-*/."""

import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean of caches
sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import harness  # noqa: E402
import update_harness  # noqa: E402
from update_harness import FeedServer  # noqa: E402
from harness import find_by_text, wait_for_text  # noqa: E402
from display import run_with_display  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

WORK = os.environ["TALVORIN_UPDATE_WORK"]
TITLE = "泊舟狸 · Talvorin"
NOTES = "更稳的上传, 更快的首帧"

# Keeps what the page writes to console.error, for the updater's diagnostics.
CAPTURE_CONSOLE_ERRORS = """
window.__consoleErrors = [];
const original = console.error.bind(console);
console.error = (...args) => {
  window.__consoleErrors.push(args.map((a) => a instanceof Error ? a.message : String(a)).join(' '));
  original(...args);
};
"""

with open(os.path.join(WORK, "settings.json")) as f:
    SETTINGS = json.load(f)
OLD_PROGRAM = SETTINGS["programs"][SETTINGS["old_version"]]


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def tree_digest(root):
    """Every path under root with its kind, mode and content hash."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            info = os.lstat(path)
            rel = os.path.relpath(path, root)
            if os.path.isdir(path):
                entries[rel] = ("dir", oct(info.st_mode & 0o777))
            else:
                entries[rel] = ("file", oct(info.st_mode & 0o777), sha256(path))
    return entries


def processes_running(executable):
    """Ids of the processes whose executable is this very path."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError):
            if os.readlink(f"/proc/{entry}/exe") == executable:
                found.append(int(entry))
    return found


def command_line(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [part.decode() for part in f.read().split(b"\0")[:-1]]


def end_process(pid):
    """Ends one process that this test identified by its id."""
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if not os.path.exists(f"/proc/{pid}") or _is_zombie(pid):
            return
        time.sleep(0.1)
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGKILL)


def _is_zombie(pid):
    with contextlib.suppress(OSError):
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    return True


class UpdateInTheRealWindow(unittest.TestCase):
    def setUp(self):
        self.root = harness.temp_root("talvorin-update-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.feed_dir = os.path.join(self.root, "feed")
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.tmp)
        self.new_pids = []
        self.addCleanup(self.end_restarted_processes)

    def end_restarted_processes(self):
        for pid in self.new_pids:
            end_process(pid)

    def publish(self, tamper):
        made = update_harness.publish(SETTINGS, self.feed_dir, NOTES, tamper)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(made.stdout.strip(), SETTINGS["pubkey"])
        with open(os.path.join(self.feed_dir, "latest.json")) as f:
            manifest = json.load(f)
        self.assertEqual(manifest["version"], SETTINGS["new_version"])
        self.assertEqual(manifest["notes"], NOTES)
        url = manifest["platforms"]["linux-x86_64-app"]["url"]
        self.assertTrue(url.startswith(f"https://127.0.0.1:{SETTINGS['feed_port']}/"), url)
        self.assertTrue(os.path.isfile(os.path.join(self.feed_dir, url.rsplit("/", 1)[1])))
        return "/" + url.rsplit("/", 1)[1]

    def install_old_bundle(self):
        return update_harness.install_bundle(SETTINGS, OLD_PROGRAM, SETTINGS["old_version"],
                                             os.path.join(self.root, "Applications"))

    def feed(self):
        return FeedServer(self.feed_dir, SETTINGS["feed_port"], SETTINGS["server_cert"],
                          SETTINGS["server_key"])

    def start(self, desktop):
        env = desktop.env
        env["TMPDIR"] = self.tmp
        return env

    def offer_and_start_download(self, page, shots, archive_path, feed):
        wait_for_text(page, "新版本可用", timeout=60)
        wait_for_text(page, f"v{SETTINGS['new_version']} 已发布 · {NOTES}")
        self.assertEqual(feed.paths()[0], "/latest.json")
        self.assertEqual(feed.requests[0][1], "application/json")
        shots.take(page, "offer")
        page.click(find_by_text(page, ".update-card button", "立即更新", exact=True))
        find_by_text(page, ".update-card .update-title", "下载更新中…", timeout=60)
        # Read together: reports of the first half may still be arriving.
        title, width = page.script(
            "return [document.querySelector('.update-card .update-title').innerText.trim(),"
            " document.querySelector('.update-fill').style.width]")
        percent = int(re.fullmatch(r"下载更新中… (\d+)%", title).group(1))
        # Half of the archive has been sent and the rest is held back.
        self.assertGreater(percent, 0)
        self.assertLess(percent, 100)
        self.assertEqual(width, f"{percent}%")
        self.assertIn(archive_path, feed.paths())
        shots.take(page, "downloading")
        feed.release_archive()

    def test_update_installs_the_new_bundle_and_restarts_into_it(self):
        shots = harness.Screenshots("update-installed")
        archive_path = self.publish(tamper=False)
        bundle, executable = self.install_old_bundle()
        # The release packs a stripped program: the one to expect is the archive's.
        with tarfile.open(os.path.join(self.feed_dir, archive_path.lstrip("/"))) as archive:
            packed = archive.extractfile("Talvorin.app/Contents/MacOS/talvorin").read()
        new_hash = hashlib.sha256(packed).hexdigest()
        self.assertNotEqual(sha256(executable), new_hash)
        with harness.PrivateDesktop(os.path.join(self.root, "desktop")) as desktop, \
                self.feed() as feed, \
                Driver(executable, env=self.start(desktop)) as page:
            old_pids = processes_running(executable)
            self.assertEqual(len(old_pids), 1, old_pids)
            old_args = command_line(old_pids[0])[1:]
            self.offer_and_start_download(page, shots, archive_path, feed)

            find_by_text(page, ".update-card .update-title", "更新已下载", timeout=120)
            wait_for_text(page, "重启应用以完成更新")
            # The card may be ready before the swap has finished: wait for it.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                with contextlib.suppress(OSError):
                    if sha256(executable) == new_hash:
                        break
                time.sleep(0.2)
            self.assertEqual(sha256(executable), new_hash)
            with open(os.path.join(bundle, "Contents", "Info.plist")) as f:
                self.assertIn(f"<string>{SETTINGS['new_version']}</string>", f.read())
            self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("talvorin-")], [])
            self.assertEqual(os.listdir(os.path.dirname(bundle)), ["Talvorin.app"])
            shots.take(page, "ready")
            checks_before_restart = feed.paths().count("/latest.json")

            restart = find_by_text(page, ".update-card button", "立即重启", exact=True)
            # The process ends under the click, so the click may get no answer.
            with contextlib.suppress(WebDriverError):
                page.click(restart)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                running = processes_running(executable)
                self.new_pids = [pid for pid in running if pid not in old_pids]
                if self.new_pids and not os.path.exists(f"/proc/{old_pids[0]}/exe") or \
                        self.new_pids and _is_zombie(old_pids[0]):
                    break
                time.sleep(0.2)
            self.assertEqual(len(self.new_pids), 1, "no new process started from the bundle")
            new_pid = self.new_pids[0]
            # The old process has ended; the new one runs the 0.1.7 program.
            self.assertTrue(_is_zombie(old_pids[0]) or not os.path.exists(f"/proc/{old_pids[0]}"))
            self.assertEqual(sha256(f"/proc/{new_pid}/exe"), new_hash)
            self.assertEqual(command_line(new_pid)[1:], old_args)
            window = self.wait_for_window_of(new_pid)
            # Its page runs and asks the feed again, as the new version.
            deadline = time.monotonic() + 60
            while feed.paths().count("/latest.json") <= checks_before_restart and \
                    time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertGreater(feed.paths().count("/latest.json"), checks_before_restart)
            self.assertRegex(feed.requests[-1][2] or "", r"\S+/\d+\.\d+\.\d+")
            self.capture_window(window, os.path.join(shots.dir, "99-restarted-0.1.7.png"))

    def test_tampered_archive_brings_the_offer_back_and_leaves_the_bundle_alone(self):
        shots = harness.Screenshots("update-tampered")
        archive_path = self.publish(tamper=True)
        bundle, executable = self.install_old_bundle()
        before = tree_digest(bundle)
        with harness.PrivateDesktop(os.path.join(self.root, "desktop")) as desktop, \
                self.feed() as feed, \
                Driver(executable, env=self.start(desktop)) as page:
            page.script(CAPTURE_CONSOLE_ERRORS)
            self.offer_and_start_download(page, shots, archive_path, feed)
            # After the whole archive came, the check of its signature fails and
            # the offer is shown again.
            page.wait_for("const t = document.querySelector('.update-card .update-title');"
                          " return !!t && t.textContent === '新版本可用'"
                          " && document.querySelectorAll('.update-card button:not([disabled])')"
                          ".length === 2", timeout=120)
            wait_for_text(page, f"v{SETTINGS['new_version']} 已发布 · {NOTES}")
            # The seller is told why, on the card, not only in the console: in
            # Chinese, with the updater's own words beneath.
            wait_for_text(page, "更新未能安装：更新的签名没有通过验证, 没有安装. 更新可能已损坏或被篡改.\n"
                                "The signature verification failed")
            shots.take(page, "offer-again")
            errors = page.script("return window.__consoleErrors")
            self.assertEqual(len(errors), 1, errors)
            self.assertIn("[updater] download/install failed:", errors[0])
            self.assertIn("The signature verification failed", errors[0])
            self.assertEqual(tree_digest(bundle), before)
            self.assertEqual(sha256(executable), sha256(OLD_PROGRAM))
            self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("talvorin-")], [])
            self.assertEqual(os.listdir(os.path.dirname(bundle)), ["Talvorin.app"])
            self.assertEqual(len(processes_running(executable)), 1)

    def wait_for_window_of(self, pid, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid),
                                    "--name", f"^{TITLE}$"], capture_output=True, text=True)
            if found.returncode == 0 and found.stdout.strip():
                return found.stdout.split()[0]
            time.sleep(0.2)
        raise AssertionError(f"the restarted process {pid} showed no window titled {TITLE!r}")

    def capture_window(self, window, path):
        # The WebDriver session ended with the old process; ImageMagick takes
        # the picture of the new window from the X server.
        time.sleep(2)  # let the new page paint before the picture; nothing is asserted on it
        subprocess.run(["import", "-window", window, path], capture_output=True, timeout=60)


if __name__ == "__main__":
    run_with_display()
