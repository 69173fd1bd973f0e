"""What a blind seller hears in the real talvorin window. Orca runs headless
on the private desktop's accessibility bus with what it says written to a log,
while the test walks sign-in, the upload, the brief, its save, the first frame
and its review, a visit to another window and back, and a failed sign-in. Keys
go to the window as a user's would (xdotool); the file, the Chinese selling
point and the sign-out go in through WebDriver. The utterances of each step
are checked in order, and what Orca said is kept, step by step, in
test-results/window-e2e/screen-reader/spoken.txt."""

import json
import os
import shutil
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean of caches
sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import harness  # noqa: E402
import screen_reader  # noqa: E402
from harness import find_by_text, wait_for_text  # noqa: E402
from display import run_with_display  # noqa: E402
from webdriver import Driver  # noqa: E402
from x11_windows import wait_for_window  # noqa: E402

PROGRAM = os.environ["TALVORIN_PROGRAM"]
DEVSERVICE = os.environ["TALVORIN_DEVSERVICE"]
SERVICE_URL = os.environ["TALVORIN_SERVICE_URL"]

WINDOW_TITLE = "泊舟狸 · Talvorin"
OTHER_TITLE = "Another window"
VALUE_PROP = "杯壁双层隔热, 握着不烫手"
IMAGE_NAME = "保温杯.png"

# Another application's window to switch to and back from: a GTK window with
# a text field, as a terminal or an editor would be.
OTHER_WINDOW = f"""
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
window = Gtk.Window(title={OTHER_TITLE!r})
window.add(Gtk.Entry())
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
"""

# What the accessibility bus holds, as JSON: the applications' names, and
# the name and object attributes of each radio button.
ACCESSIBLE_FACTS = """
import json, pyatspi
radios = []
def look(item):
    if item.getRole() == pyatspi.ROLE_RADIO_BUTTON:
        attributes = dict(a.split(":", 1) for a in item.getAttributes())
        radios.append({"name": item.name, "attributes": attributes})
    for child in item:
        if child is not None:
            look(child)
applications = [a for a in pyatspi.Registry.getDesktop(0) if a is not None]
for application in applications:
    if application.name != "orca":
        look(application)
print(json.dumps({"applications": [a.name for a in applications], "radios": radios}))
"""

# Service answers take this long, as a real service's do: each line the page
# announces when an action starts is said before the action's outcome.
ANSWER_DELAY_MS = "700"


class WhatOrcaSaysInTheWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not screen_reader.available():
            raise AssertionError(
                f"Orca is missing ({screen_reader.ORCA}); tools/setup.sh installs it")
        cls.port = harness.service_port(SERVICE_URL)

    def setUp(self):
        self.root = harness.temp_root("talvorin-screen-reader-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.results = os.path.join(harness.RESULTS_DIR, "screen-reader")
        shutil.rmtree(self.results, ignore_errors=True)
        os.makedirs(self.results)
        self.image = os.path.join(self.root, IMAGE_NAME)
        harness.write_png(self.image, 64, 64, lambda x, y: (40, 90, 150))
        self.steps = []

    def test_each_step_is_spoken_as_it_happens(self):
        with harness.PrivateDesktop(self.root) as desktop, \
                harness.StandInService(DEVSERVICE, self.port, os.path.join(self.root, "service"),
                                       ["--answer-delay-ms", ANSWER_DELAY_MS]):
            self.env = desktop.env
            # The accessibility bridge is what this test is about.
            del self.env["NO_AT_BRIDGE"]
            # Orca first: the web view passes its page on to the bus only when
            # a screen reader is running as it starts.
            with screen_reader.ScreenReader(self.root, self.env) as reader:
                try:
                    with Driver(PROGRAM, env=self.env) as page:
                        self.walk(page, reader)
                finally:
                    self.keep(reader)

    # The steps, each with what Orca must say, in this order.

    def walk(self, page, reader):
        self.reader = reader
        # Keys go to the window with the input focus; with no window manager
        # to hand it over, a new window does not always get it by itself.
        window = wait_for_window(WINDOW_TITLE, env=self.env)
        self.focus_window(window)
        self.step("the window opens", None, ["账号 entry"])
        # The application is known by the name the user knows.
        applications = self.accessible_facts()["applications"]
        self.assertIn(WINDOW_TITLE, applications)
        self.assertNotIn("com.talvorin.desktop", applications)

        # What the inactive button still needs is read as it is now: first
        # both fields, then, once they are filled, nothing.
        self.step("Tab to 登录 with empty fields", lambda: self.key("Tab", "Tab"),
                  ["密码 password text", "登录 push button", "请填写账号和密码"])
        self.key("shift+Tab", "shift+Tab")
        self.type_keys("demo")
        self.key("Tab")
        self.type_keys("talvorin-demo")
        said = self.step("Tab to 登录 with both fields filled", lambda: self.key("Tab"),
                         ["登录 push button"])
        self.assertNothingSaid(said, "请填写", "grayed")

        # The new view is read by its name and what to do there.
        self.step("sign in", lambda: self.key("Return"),
                  ["新建视频", "上传产品图, 写一句卖点, 选目标市场, 再生成 Brief 草稿"])

        request = ".brief-request-button"
        self.step("the brief button before anything is given",
                  lambda: page.script(f"document.querySelector('{request}').focus()"),
                  ["生成 Brief 草稿 push button", "请先上传产品图, 一句卖点至少 5 字"])
        self.step("upload the product image",
                  lambda: page.choose_file(page.find("input[type=file]"), self.image),
                  [f"产品图已上传: {IMAGE_NAME}"])
        page.type(page.find("textarea.value-prop-field"), VALUE_PROP)
        wait_for_text(page, f"{len(VALUE_PROP)} / 200")
        # The markets are radios that tell their place in the group.
        self.step("Tab to the markets", lambda: self.key("Tab"), ["国内中文", "1 of 2"])
        places = [(radio["name"], radio["attributes"].get("posinset"),
                   radio["attributes"].get("setsize"))
                  for radio in self.accessible_facts()["radios"]]
        self.assertEqual(places, [("国内中文", "1", "2"), ("海外英文", "2", "2")])
        self.step("the next market", lambda: self.key("Right"), ["海外英文", "2 of 2"])
        said = self.step("Tab to the brief button, ready now", lambda: self.key("Tab"),
                         ["生成 Brief 草稿 push button"])
        self.assertNothingSaid(said, "请先上传", "至少 5 字", "grayed")

        self.step("ask for the brief", lambda: self.key("Return"),
                  ["AI 生成中…", "编辑 Video Brief", "LLM 出的草稿"])
        # The label as written, not upper-cased by the theme.
        said = self.step("Tab to the brief's text", lambda: self.key("Tab"),
                         ["完整 Brief (JSON, 直接编辑)"])
        self.assertNothingSaid(said, "BRIEF")

        # Saving says so, then that it is done; the button keeps the focus,
        # so the next Tab goes on from it.
        self.step("Tab to 保存 Brief", lambda: self.key("Tab"), ["保存 Brief push button"])
        said = self.step("save", lambda: self.key("Return"), ["保存中…", "Brief 已保存"])
        self.assertNothingSaid(said, WINDOW_TITLE)
        self.assertTrue(page.script(
            "return document.activeElement.classList.contains('brief-save')"))
        self.step("Tab after the save", lambda: self.key("Tab"),
                  ["生成首帧 (扣 0.5 AI 点) push button"])

        # The waiting view and its end, each with what it is about; the window
        # title stays as it is, so it is not said again.
        said = self.step("ask for the first frame", lambda: self.key("Return"),
                         ["Seedream 生成首帧中", "~30-60 秒", "审核首帧", "已扣 0.5 AI 点"])
        self.assertNothingSaid(said, WINDOW_TITLE)
        wait_for_text(page, "继续生成视频")

        # Away to another application and back: Orca is on the element that
        # kept the focus, not on the page's container.
        other = subprocess.Popen([screen_reader.PYTHON, "-c", OTHER_WINDOW], env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        self.addCleanup(harness.stop_process_group, other)
        other_window = wait_for_window(OTHER_TITLE, env=self.env)
        self.step("to another window", lambda: self.focus_window(other_window),
                  [OTHER_TITLE + " frame"])
        said = self.step("back to the window", lambda: self.focus_window(window),
                         [WINDOW_TITLE + " frame", "审核首帧", "已扣 0.5 AI 点"])
        self.assertNothingSaid(said, "grayed", "leaving")

        # A wrong password: the error is said.
        page.click(page.find("button.sign-out"))
        find_by_text(page, "button", "登录", exact=True)
        account = page.find("input#sign-in-account")
        page.type(account, "demo")
        page.type(page.find("input#sign-in-password"), "not-the-password")
        self.step("sign in with a wrong password", lambda: self.key("Return"), ["账号或密码错误"])

        # The window title is said as the window comes to the front ("... frame."),
        # never on its own as if it had changed.
        self.assertNotIn(WINDOW_TITLE + ".", reader.spoken())
        self.assertNotIn(WINDOW_TITLE, reader.spoken())

    # Helpers.

    def step(self, name, action, lines):
        """Does `action` (none: what Orca says from its start), then waits for
        each of `lines` to be said, in this order, and returns all that was
        said for the step."""
        mark = 0
        if action is not None:
            mark = self.reader.mark()
            action()
        position = mark
        try:
            for line in lines:
                position = self.reader.wait_for(line, after=position)
        finally:
            self.steps.append((name, self.reader.since(mark)))
        return self.reader.since(mark)

    def assertNothingSaid(self, said, *words):
        self.assertEqual([line for line in said if any(word in line for word in words)], [], said)

    def key(self, *keys):
        subprocess.run(["xdotool", "key", "--delay", "100", *keys], env=self.env, check=True,
                       timeout=30)

    def type_keys(self, text):
        subprocess.run(["xdotool", "type", "--delay", "60", text], env=self.env, check=True,
                       timeout=30)

    def focus_window(self, window):
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=self.env, check=True,
                       timeout=30)

    def accessible_facts(self):
        # Debian's own interpreter, which has the AT-SPI bindings.
        found = subprocess.run([screen_reader.PYTHON, "-c", ACCESSIBLE_FACTS], env=self.env,
                               capture_output=True, text=True, check=True, timeout=60)
        return json.loads(found.stdout)

    def keep(self, reader):
        with open(os.path.join(self.results, "spoken.txt"), "w", encoding="utf-8") as out:
            for name, said in self.steps:
                out.write(f"## {name}\n")
                out.writelines(f"{line}\n" for line in said)
            out.write("## everything\n")
            out.writelines(f"{line}\n" for line in reader.spoken())
        shutil.copy(reader.output_path, os.path.join(self.results, "orca-output.txt"))


if __name__ == "__main__":
    run_with_display()
