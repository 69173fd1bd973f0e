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
from locales import in_locale  # noqa: E402

PROGRAM = os.environ["TALVORIN_PROGRAM"]
TITLE = "泊舟狸 · Talvorin"
HAS_DISPLAY = bool(os.environ.get("DISPLAY"))
NO_DISPLAY = "no display: run under Xvfb (tools/test.sh does)"
AUTOMATION = os.environ.get("TALVORIN_AUTOMATION") == "ON"
NO_AUTOMATION = ("the program was built without WebDriver automation "
                 "(configure with -DTALVORIN_AUTOMATION=ON, as tools/test.sh does)")


# Every step the program traces on its way to the page's first call, and those
# of them it takes one after the other.
SEQUENTIAL_STEPS = ["main", "gtk-ready", "activate", "window-shown", "web-context",
                    "view-created", "load-requested"]
STARTUP_STEPS = SEQUENTIAL_STEPS + ["window-mapped", "load-committed", "load-finished",
                                    "bridge-first-call"]


def read_all(stream):
    stream.seek(0)
    return stream.read()


def isolated_env(home):
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = os.path.join(home, "data")
    env["XDG_CACHE_HOME"] = os.path.join(home, "cache")
    env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
    return in_locale(env)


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

    def run_until_bridge_called(self, env, traced):
        """Runs the program until the page has called the host, closes it and
        answers what it wrote to its standard output, where GLib writes its
        debug log."""
        with tempfile.TemporaryFile() as output:
            program = subprocess.Popen([PROGRAM], env=env, stdout=output)
            try:
                window = wait_for_window(TITLE)
                # The sign-in view asks the host for the stored token at once;
                # untraced, that takes about a second and a half here.
                deadline = time.monotonic() + (30 if traced else 5)
                while time.monotonic() < deadline and b"bridge-first-call" not in read_all(output):
                    time.sleep(0.2)
                time.sleep(1.0)
                subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
                subprocess.run(["xdotool", "key", "ctrl+q"], check=True)
                self.assertEqual(program.wait(timeout=20), 0)
            finally:
                if program.poll() is None:
                    program.kill()
                    program.wait()
            return read_all(output).decode(errors="replace")

    def test_start_up_steps_are_traced_once_each_in_order_on_request(self):
        env = isolated_env(self.home)
        env["G_MESSAGES_DEBUG"] = "talvorin-startup"
        lines = [line for line in self.run_until_bridge_called(env, traced=True).splitlines()
                 if "talvorin-startup-DEBUG" in line]
        steps = []
        for line in lines:
            fields = dict(field.split("=", 1) for field in line.split(": ")[-1].split())
            steps.append((fields["step"], int(fields["mono_us"]), int(fields["rss_kib"])))
        names = [name for name, _, _ in steps]
        self.assertEqual(sorted(names), sorted(STARTUP_STEPS), lines)
        # The steps the program takes one after the other come in that order;
        # the window's mapping and the page's load come as they happen.
        in_order = [name for name in names if name in SEQUENTIAL_STEPS]
        self.assertEqual(in_order, SEQUENTIAL_STEPS)
        for earlier, later in [("window-shown", "window-mapped"),
                               ("load-requested", "load-committed"),
                               ("load-committed", "load-finished"),
                               ("load-committed", "bridge-first-call")]:
            self.assertLess(names.index(earlier), names.index(later), names)
        times = [mono for _, mono, _ in steps]
        self.assertEqual(times, sorted(times))
        self.assertTrue(all(rss > 10_000 for _, _, rss in steps), steps)

    def test_start_up_steps_are_not_traced_unless_asked_for(self):
        env = isolated_env(self.home)
        env.pop("G_MESSAGES_DEBUG", None)
        self.assertNotIn("step=", self.run_until_bridge_called(env, traced=False))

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
