"""Work that survives the end of the program, in the real talvorin window: the
program is killed (SIGKILL) while the brief editor holds unsaved edits and
again while a video is made; each new start finds the draft, the edits and
the task again, and the video then finishes normally. While the window is
not in front, its title names the stage and the end of the video comes as a
desktop notification (received by a recording notification service on the
private session bus); activating the notification brings the window back on
the task.

Screenshots of every step go to test-results/window-e2e/kept-work/."""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean of caches
sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import harness  # noqa: E402
from harness import find_by_text, wait_for_text  # noqa: E402
from display import run_with_display  # noqa: E402
from webdriver import Driver  # noqa: E402

PROGRAM = os.environ["TALVORIN_PROGRAM"]
DEVSERVICE = os.environ["TALVORIN_DEVSERVICE"]
SERVICE_URL = os.environ["TALVORIN_SERVICE_URL"]
SYSTEM_PYTHON = "/usr/bin/python3"  # the one with the D-Bus and GLib bindings

VALUE_PROP = "杯壁双层隔热, 握着不烫手, 办公室午后一杯刚刚好"
EDITED_HOOK = "先别急着倒水: 摸一下杯壁 ☕ 还是凉的"
CONTROL, RELEASE_KEYS = "\ue009", "\ue000"
EDITOR_TEXT = "return document.querySelector('textarea.brief-json')?.value ?? null"
RECORDER_DESTINATION = "org.freedesktop.Notifications"


class NotificationRecorder:
    def __init__(self, desktop, root):
        self.env = desktop.env
        self.log = os.path.join(root, "notifications.jsonl")
        self.process = None

    def __enter__(self):
        self.process = subprocess.Popen(
            [SYSTEM_PYTHON, os.path.join(os.path.dirname(__file__), "notification_recorder.py"),
             self.log], stdout=subprocess.PIPE, env=self.env, start_new_session=True)
        try:
            line = harness.read_line_with_timeout(self.process.stdout, 20, "the recorder")
            if line != "ready":
                raise AssertionError(f"the notification recorder said {line!r}")
        except BaseException:
            harness.stop_process_group(self.process)
            raise
        return self

    def __exit__(self, *exc):
        harness.stop_process_group(self.process)
        self.process.stdout.close()
        return False

    def received(self):
        try:
            with open(self.log, encoding="utf-8") as log:
                return [json.loads(line) for line in log if line.strip()]
        except FileNotFoundError:
            return []

    def activate(self, notice_id):
        subprocess.run(["dbus-send", "--session", "--type=method_call",
                        f"--dest={RECORDER_DESTINATION}", "/org/freedesktop/Notifications",
                        "com.talvorin.test.NotificationRecorder.Activate",
                        f"uint32:{notice_id}"], env=self.env, check=True, timeout=20)


def window_of(pid):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name",
                            "Talvorin"], capture_output=True, text=True, timeout=20)
    ids = found.stdout.split()
    if len(ids) != 1:
        raise AssertionError(f"process {pid} shows {len(ids)} windows, not one: {ids}")
    return ids[0]


def window_title(window):
    return subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True,
                          timeout=20).stdout.strip()


def focused_window():
    return subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True,
                          timeout=20).stdout.strip()


def focus_elsewhere():
    """Gives the keyboard focus to the root window, with the pointer in a
    corner outside the program's centred window, as a click on another
    application would: the window is no longer in front. (With the focus on
    the root window, X would hand it to whichever window holds the pointer.)"""
    root = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, timeout=20).stdout
    root_id = next(line.split()[3] for line in root.splitlines() if "Window id:" in line)
    subprocess.run(["xdotool", "mousemove", "--sync", "0", "0"], check=True, timeout=20)
    subprocess.run(["xdotool", "windowfocus", root_id], check=True, timeout=20)


def wait_until(check, timeout, what, state=lambda: ""):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not happen within {timeout} s {state()}")
        time.sleep(0.2)


class KeptWorkInTheRealWindow(unittest.TestCase):
    def setUp(self):
        self.port = harness.service_port(SERVICE_URL)
        self.root = harness.temp_root("talvorin-kept-work-")
        self.shots = harness.Screenshots("kept-work")
        self.image = os.path.join(self.root, "产品图.png")
        harness.write_png(self.image, 120, 120, lambda x, y: (40, 90, 150) if 30 < x < 90 else (245, 242, 236))

    def test_edits_and_a_generating_video_survive_a_killed_program(self):
        with harness.PrivateDesktop(self.root) as desktop, \
                NotificationRecorder(desktop, self.root) as notices, \
                harness.StandInService(DEVSERVICE, self.port, os.path.join(self.root, "service"),
                                       ["--frame-delay-ms", "3000",
                                        "--video-delay-ms", "25000"]):
            env = desktop.env
            driver = Driver(PROGRAM, env=env)
            with driver as page:
                edited = self.draft_and_edit(page)
                harness.kill_program(driver, PROGRAM)
            driver = Driver(PROGRAM, env=env)
            with driver as page:
                self.find_the_edits_and_start_the_video(page, driver, edited, notices)
                harness.kill_program(driver, PROGRAM)
            time.sleep(5)  # the program stays down a while; the waiting time goes on
            driver = Driver(PROGRAM, env=env)
            with driver as page:
                self.follow_the_video_to_its_end(page, driver, notices)

    def draft_and_edit(self, page):
        shot = self.shots.take
        account = find_by_text(page, "input#sign-in-account", "", timeout=60)
        page.type(account, "demo")
        page.type(page.find("input#sign-in-password"), "talvorin-demo")
        page.click(find_by_text(page, "button", "登录", exact=True))
        wait_for_text(page, "填好左侧")
        page.choose_file(page.find("input[type=file]"), self.image)
        wait_for_text(page, "✅ 已上传 · 点击更换")
        page.type(page.find("textarea.value-prop-field"), VALUE_PROP)
        page.click(find_by_text(page, "button.brief-request-button", "生成 Brief 草稿"))
        wait_for_text(page, "编辑 Video Brief")
        page.wait_for("return performance.getEntriesByType('resource')"
                      ".some((e) => /\\/api\\/tasks\\/[^/?#]+$/.test(e.name) && e.responseEnd > 0)",
                      timeout=30)
        page.async_script(harness.NEXT_FRAMES)
        brief = json.loads(page.script(EDITOR_TEXT))
        brief["recommended_hook"] = EDITED_HOOK
        edited = json.dumps(brief, ensure_ascii=False)
        editor = page.find("textarea.brief-json")
        page.click(editor)
        page.type(editor, CONTROL + "a" + RELEASE_KEYS)
        page.type(editor, edited)
        wait_for_text(page, EDITED_HOOK)
        self.assertEqual(page.script(EDITOR_TEXT), edited)
        shot(page, "edited-then-killed")
        return edited

    def find_the_edits_and_start_the_video(self, page, driver, edited, notices):
        shot = self.shots.take
        wait_for_text(page, "编辑 Video Brief", timeout=60)
        self.assertEqual(page.script(EDITOR_TEXT), edited)
        self.assertIn(VALUE_PROP, page.script("return document.querySelector('textarea.value-prop-field').value"))
        wait_for_text(page, "✅ 已上传")
        shot(page, "edits-found-again")

        # The user looks at the window while the frame is made.
        window = window_of(harness.program_pid(driver, PROGRAM))
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=20)
        self.assertEqual(focused_window(), window)
        page.click(find_by_text(page, "button.brief-frame", "🎨 生成首帧 (扣 0.5 AI 点)"))
        wait_for_text(page, "Seedream 生成首帧中")
        wait_for_text(page, "已等待")
        # The page names the stage; the window shows it only when not in front.
        self.assertEqual(page.script("return document.title"), "⏳ 生成首帧中 · 泊舟狸 · Talvorin")
        self.assertEqual(window_title(window), "泊舟狸 · Talvorin")
        page.wait_for("const i = document.querySelector('img[alt=\"生成的首帧图\"]');"
                      " return !!i && i.complete && i.naturalWidth > 0", timeout=60)
        time.sleep(1)
        self.assertEqual(notices.received(), [], "a notification while the window was in front")
        page.click(find_by_text(page, "button.frame-action", "🎬 继续生成视频"))
        wait_for_text(page, "Kling Omni 生成视频中")
        self.video_requested = time.monotonic()
        wait_for_text(page, "已等待")
        shot(page, "video-generating-then-killed")

    def follow_the_video_to_its_end(self, page, driver, notices):
        shot = self.shots.take
        wait_for_text(page, "Kling Omni 生成视频中", timeout=60)
        waited = page.script("return document.querySelector('.waiting-time').textContent")
        self.assertRegex(waited, r"^已等待 (\d+ 分 )?\d+ 秒$")
        # The time counts from the request before the kill, not from this start.
        parts = waited.replace("已等待 ", "").replace(" 秒", "").split(" 分 ")
        seconds = sum(int(n) * m for n, m in zip(reversed(parts), (1, 60)))
        self.assertGreaterEqual(seconds, int(time.monotonic() - self.video_requested) - 2)
        shot(page, "video-followed-again")

        pid = harness.program_pid(driver, PROGRAM)
        window = window_of(pid)
        focus_elsewhere()
        wait_until(lambda: "生成视频中" in window_title(window), 20, "the stage in the window title",
                   lambda: (f"(it reads {window_title(window)!r}, the page's"
                            f" {page.script('return document.title')!r}, focus on {focused_window()})"))
        self.assertEqual(window_title(window), "⏳ 生成视频中 · 泊舟狸 · Talvorin")

        received = wait_until(notices.received, 60, "the notification of the finished video")
        self.assertEqual(len(received), 1, received)
        self.assertEqual(received[0]["summary"], "视频已生成")
        self.assertEqual(received[0]["body"], VALUE_PROP)
        self.assertIn("default", received[0]["actions"])
        wait_for_text(page, "✅ 视频生成完成")
        wait_until(lambda: window_title(window) == "泊舟狸 · Talvorin", 20, "the plain window title")

        # Activating it raises the window, on the task.
        page.click(find_by_text(page, "button.view-switcher-button", "🎬 我的作品"))
        wait_for_text(page, "1 个已完成")
        focus_elsewhere()
        notices.activate(received[0]["id"])
        wait_for_text(page, "✅ 视频生成完成")
        wait_until(lambda: focused_window() == window, 20, "the window coming to the front")
        shot(page, "notification-activated")


if __name__ == "__main__":
    run_with_display()
