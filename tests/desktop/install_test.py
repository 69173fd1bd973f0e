"""A user's installation from a release archive, for real: make-release packs
and signs the program, the archive is unpacked, its install.sh installs it
into a fresh home, the desktop's launcher starts it from the menu entry, the
window shows the application's icon and class, and the uninstaller leaves
nothing but the user's data."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from display import run_with_display  # noqa: E402
from x11_windows import wait_for_window  # noqa: E402

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAKE_RELEASE = os.path.join(SOURCE_DIR, "tools", "release", "make-release")
PROGRAM = os.environ["TALVORIN_PROGRAM"]
VERSION = os.environ["TALVORIN_VERSION"]
APP_ID = "com.talvorin.desktop"
TITLE = "泊舟狸 · Talvorin"


def window_property(window, name):
    return subprocess.run(["xprop", "-id", window, name], capture_output=True, text=True,
                          check=True).stdout


def icon_sizes(window):
    """The (width, height) of each picture in the window's _NET_WM_ICON."""
    raw = subprocess.run(["xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON"],
                         capture_output=True, text=True, check=True).stdout
    if "=" not in raw:
        return []
    values = [int(v) for v in raw.split("=", 1)[1].replace("\n", " ").split(",") if v.strip()]
    sizes = []
    while len(values) >= 2:
        width, height = values[0], values[1]
        sizes.append((width, height))
        values = values[2 + width * height:]
    return sizes


class InstalledFromTheMenu(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="talvorin-user-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith("XDG_")}
        self.env["HOME"] = self.home
        self.data = os.path.join(self.home, ".local", "share")

    def make_release_archive(self):
        keys = os.path.join(self.root, "keys")
        os.makedirs(keys)
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(keys, "pub"),
                        "-s", os.path.join(keys, "sec")], check=True, capture_output=True)
        out = os.path.join(self.root, "release")
        subprocess.run([MAKE_RELEASE, "--exe", PROGRAM, "--version", VERSION,
                        "--secret-key", os.path.join(keys, "sec"), "--out", out,
                        "--base-url", "https://releases.example/talvorin"],
                       check=True, capture_output=True)
        archives = [name for name in os.listdir(out) if name.endswith(".app.tar.gz")]
        self.assertEqual(len(archives), 1, os.listdir(out))
        return os.path.join(out, archives[0])

    def test_release_archive_installs_starts_from_its_menu_entry_and_uninstalls(self):
        archive = self.make_release_archive()
        downloads = os.path.join(self.home, "Downloads")
        os.makedirs(downloads)
        subprocess.run(["tar", "-xzf", archive, "-C", downloads], check=True)
        installer = os.path.join(downloads, "Talvorin.app", "Contents", "Resources", "install.sh")
        installed = subprocess.run([installer], env=self.env, capture_output=True, text=True)
        self.assertEqual(installed.returncode, 0, installed.stderr)

        entry = os.path.join(self.data, "applications", f"{APP_ID}.desktop")
        subprocess.run(["gio", "launch", entry], env=self.env, check=True, timeout=30)
        window = wait_for_window(TITLE, timeout=60)
        pid = int(subprocess.run(["xdotool", "getwindowpid", window], capture_output=True,
                                 text=True, check=True).stdout)
        try:
            self.assertEqual(os.readlink(f"/proc/{pid}/exe"), os.path.join(
                self.data, "talvorin", "Talvorin.app", "Contents", "MacOS", "talvorin"))
            self.assertIn(f'"{APP_ID}", "{APP_ID}"', window_property(window, "WM_CLASS"))
            # The icon may follow the window's mapping by a moment.
            deadline = time.monotonic() + 10
            while not (sizes := icon_sizes(window)) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertTrue(sizes, "the window has an icon (_NET_WM_ICON)")
            self.assertTrue(any(width > 32 for width, _ in sizes),
                            f"the icon comes from the installed theme, not the 32 px fallback: "
                            f"{sizes}")
            subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
            subprocess.run(["xdotool", "key", "ctrl+q"], check=True)
            deadline = time.monotonic() + 20
            while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertFalse(os.path.exists(f"/proc/{pid}"), "the program ended on Ctrl+Q")
        finally:
            if os.path.exists(f"/proc/{pid}"):
                os.kill(pid, 9)

        uninstaller = os.path.join(self.data, "talvorin", "Talvorin.app", "Contents",
                                   "Resources", "install.sh")
        removed = subprocess.run([uninstaller, "--uninstall"], env=self.env, capture_output=True,
                                 text=True)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        left = []
        for folder, _, files in os.walk(self.data):
            left += [os.path.join(folder, name) for name in files]
        user_data = os.path.join(self.data, APP_ID) + os.sep
        self.assertEqual([path for path in left if not path.startswith(user_data)], [],
                         "nothing but the user's data is left")
        self.assertTrue(os.path.isdir(user_data), "the page's storage is kept")


if __name__ == "__main__":
    run_with_display()
