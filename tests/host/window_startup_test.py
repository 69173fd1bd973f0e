"""Starts the real talvorin program under Xvfb: the window, the embedded page
on its own origin, the persistent local storage and the exit status; and checks
that the system has a font for the interface's Chinese texts."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from webdriver import Driver  # noqa: E402
from x11_windows import wait_for_window  # noqa: E402

PROGRAM = os.environ["TALVORIN_PROGRAM"]
TITLE = "泊舟狸 · Talvorin"
HAS_DISPLAY = bool(os.environ.get("DISPLAY"))
NO_DISPLAY = "no display: run under Xvfb (tools/test.sh does)"
AUTOMATION = os.environ.get("TALVORIN_AUTOMATION") == "ON"
NO_AUTOMATION = ("the program was built without WebDriver automation "
                 "(configure with -DTALVORIN_AUTOMATION=ON, as tools/test.sh does)")


def isolated_env(home):
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = os.path.join(home, "data")
    env["XDG_CACHE_HOME"] = os.path.join(home, "cache")
    env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
    return env


class ChineseText(unittest.TestCase):
    def test_a_font_covers_simplified_chinese(self):
        # Without one, every text of the interface and the window title is
        # drawn as boxes.
        families = subprocess.run(["fc-list", ":lang=zh-cn", "family"], capture_output=True,
                                  text=True, check=True).stdout.strip()
        self.assertTrue(families, "no installed font covers Simplified Chinese (zh-cn): the "
                        "interface would show boxes; install Debian's fonts-noto-cjk "
                        "(tools/setup.sh does)")
        # The page's font stack ends in sans-serif; for Chinese text that must
        # resolve to a font that has the characters.
        covered = subprocess.run(["fc-match", "--format=%{family}: %{lang}",
                                  "sans-serif:lang=zh-cn"],
                                 capture_output=True, text=True, check=True).stdout
        self.assertIn("zh-cn", covered.split(": ", 1)[1].split("|"),
                      f"sans-serif for Chinese resolves to a font without it: {covered[:80]}")


@unittest.skipUnless(HAS_DISPLAY, NO_DISPLAY)
class WindowLifecycle(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="talvorin-start-")

    def run_and_close_with(self, keys):
        program = subprocess.Popen([PROGRAM], env=isolated_env(self.home))
        try:
            window = wait_for_window(TITLE)
            time.sleep(1.0)  # let the page settle before the shortcut
            # No window manager runs under Xvfb: give the window the input focus
            # directly and type as a user would.
            subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
            subprocess.run(["xdotool", "key", keys], check=True)
            return program.wait(timeout=20)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()

    def test_close_window_shortcut_ends_the_process_with_status_0(self):
        self.assertEqual(self.run_and_close_with("ctrl+w"), 0)

    def test_quit_shortcut_ends_the_process_with_status_0(self):
        self.assertEqual(self.run_and_close_with("ctrl+q"), 0)

    def test_no_display_exits_101_with_a_message(self):
        env = isolated_env(self.home)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        result = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 101)
        self.assertIn("running the talvorin application", result.stderr)


@unittest.skipUnless(HAS_DISPLAY, NO_DISPLAY)
@unittest.skipUnless(AUTOMATION, NO_AUTOMATION)
class EmbeddedPage(unittest.TestCase):
    def test_page_runs_on_its_origin_at_the_window_size_and_keeps_local_storage(self):
        home = tempfile.mkdtemp(prefix="talvorin-page-")
        env = isolated_env(home)
        with Driver(PROGRAM, env=env) as page:
            page.wait_for("return document.readyState === 'complete'"
                          " && document.getElementById('root').childElementCount > 0")
            # The first layout may come before the window's size is settled.
            try:
                page.wait_for("return innerWidth === 1280 && innerHeight === 800", timeout=10)
            except Exception:
                pass
            facts = page.script(
                "return {href: location.href, origin: location.origin, title: document.title,"
                " lang: document.documentElement.lang, width: innerWidth, height: innerHeight}")
            self.assertEqual(facts["href"], "talvorin://localhost/")
            self.assertEqual(facts["title"], TITLE)
            self.assertEqual(facts["lang"], "zh-CN")
            self.assertEqual((facts["width"], facts["height"]), (1280, 800))
            page.script("localStorage.setItem('talvorin-start-test', 'kept')")
        with Driver(PROGRAM, env=env) as page:
            page.wait_for("return document.readyState === 'complete'")
            self.assertEqual(page.script("return localStorage.getItem('talvorin-start-test')"),
                             "kept")

    def test_page_cannot_navigate_to_another_origin(self):
        env = isolated_env(tempfile.mkdtemp(prefix="talvorin-nav-"))
        with Driver(PROGRAM, env=env) as page:
            page.wait_for("return document.readyState === 'complete'")
            page.script("window.__marker = 1; location.href = 'https://example.invalid/'")
            time.sleep(1.0)
            self.assertEqual(page.script("return window.__marker"), 1)
            self.assertEqual(page.script("return window.open('talvorin://localhost/x')"), None)


if __name__ == "__main__":
    unittest.main(verbosity=2)
