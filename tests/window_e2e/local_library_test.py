"""The seller's kept videos in the real talvorin window: a finished work is
kept by itself once the gallery lists it; its card, dragged out of the window
with the pointer (xdotool) onto a window that takes dropped files as a file
manager does, delivers the very file; and with the service stopped, a new
start still lists the kept work and plays it from the file.

Screenshots of every step go to test-results/window-e2e/local-library/."""

import json
import os
import subprocess
import sys
import time
import unittest
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # keep the source tree clean of caches
sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import harness  # noqa: E402
from harness import find_by_text, text_of, wait_for_text  # noqa: E402
from display import run_with_display  # noqa: E402
from webdriver import Driver  # noqa: E402
from x11_windows import wait_for_window  # noqa: E402

PROGRAM = os.environ["TALVORIN_PROGRAM"]
DEVSERVICE = os.environ["TALVORIN_DEVSERVICE"]
SERVICE_URL = os.environ["TALVORIN_SERVICE_URL"]
SYSTEM_PYTHON = "/usr/bin/python3"  # the one with the GTK bindings

DEMO_ACCOUNT = "demo"
DEMO_PASSWORD = "talvorin-demo"
VALUE_PROP = "杯壁双层隔热, 握着不烫手, 办公室午后一杯刚刚好"
DROP_SIZE = (280, 300)

# Where the pointer last moved in the page, in the page's own coordinates.
WATCH_POINTER = """
window.__pointer = null;
addEventListener('mousemove', (e) => { window.__pointer = [e.clientX, e.clientY]; }, true);
"""
CARD_CENTRE = """
const r = document.querySelector('.work-card').getBoundingClientRect();
return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
"""
# The local player's position once it plays a blob past the given second.
LOCAL_PLAYBACK_PAST = """
const v = document.querySelector('.local-player video');
const playing = v && v.currentSrc.startsWith('blob:') && !v.paused;
return playing && v.currentTime > arguments[0] ? v.currentTime : null;
"""


def xdotool(*args, env):
    subprocess.run(["xdotool", *map(str, args)], env=env, check=True, timeout=20)


def finished_task(service, token, image):
    """A task of the signed-in account taken to its finished video through the
    service's own calls; answers its id."""
    boundary = "talvorin-test-boundary"
    with open(image, "rb") as file:
        picture = file.read()
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"product.png\"\r\nContent-Type: image/png\r\n\r\n").encode() \
        + picture + f"\r\n--{boundary}--\r\n".encode()
    request = urllib.request.Request(
        service.base + "/api/upload/image", data=body, method="POST",
        headers={"Authorization": f"Bearer {token}",
                 "Content-Type": f"multipart/form-data; boundary={boundary}"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        key = json.load(answer)["key"]
    status, brief = service.call("POST", "/api/generate/brief", token, {
        "product_image_url": key, "value_prop": VALUE_PROP, "duration": 15, "market": "cn"})
    if status != 200:
        raise AssertionError(f"the brief was refused: {status} {brief}")
    task = brief["task_id"]
    for step, running, reached in (("frame", "frame_generating", "frame_done"),
                                   ("video", "video_generating", "done")):
        status, answer = service.call("POST", f"/api/generate/brief/{task}/{step}", token, {})
        if status != 200:
            raise AssertionError(f"the {step} was refused: {status} {answer}")
        deadline = time.monotonic() + 60
        while True:
            record = service.call("GET", f"/api/tasks/{task}", token)[1]
            if record.get("status") != running:
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"the {step} did not finish: {record}")
            time.sleep(0.1)
        if record.get("status") != reached:
            raise AssertionError(f"the {step} ended as {record.get('status')}")
    return task


def window_geometry(title, env):
    """x, y, width and height of the program's window on the screen."""
    window = wait_for_window(title, env=env)
    shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                           capture_output=True, text=True, check=True, timeout=20).stdout
    values = dict(line.split("=", 1) for line in shell.split())
    return tuple(int(values[name]) for name in ("X", "Y", "WIDTH", "HEIGHT"))


class DropTarget:
    """tests/window_e2e/drop_target.py at `area` (x, y, width, height),
    copying what it is given into `folder`."""

    def __init__(self, env, area, folder):
        self.env = env
        self.area = area
        self.folder = folder
        self.process = None

    def __enter__(self):
        os.makedirs(self.folder, exist_ok=True)
        self.process = subprocess.Popen(
            [SYSTEM_PYTHON, os.path.join(os.path.dirname(__file__), "drop_target.py"),
             *map(str, self.area), self.folder],
            stdout=subprocess.PIPE, env=self.env, start_new_session=True)
        try:
            line = harness.read_line_with_timeout(self.process.stdout, 20, "the drop target")
            if line != "ready":
                raise AssertionError(f"the drop target said {line!r}")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        harness.stop_process_group(self.process)
        self.process.stdout.close()
        return False

    def next_drop(self, timeout=30):
        return json.loads(harness.read_line_with_timeout(self.process.stdout, timeout,
                                                         "the drop target"))


class LocalLibraryInTheRealWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = harness.service_port(SERVICE_URL)

    def setUp(self):
        self.root = harness.temp_root("talvorin-window-e2e-")
        self.shots = harness.Screenshots("local-library")
        self.image = os.path.join(self.root, "product.png")
        harness.write_png(self.image, 96, 128, lambda x, y: (40, 90, 150) if x > 30 else (245, 242, 236))

    def kept_videos(self, desktop):
        folder = os.path.join(desktop.home, "Videos", "Talvorin")
        if not os.path.isdir(folder):
            return []
        return sorted(os.path.join(folder, name) for name in os.listdir(folder)
                      if name.endswith((".webm", ".mp4")))

    def test_a_kept_work_drags_out_as_its_file_and_plays_with_the_service_stopped(self):
        with harness.PrivateDesktop(self.root) as desktop:
            env = desktop.env
            with harness.StandInService(DEVSERVICE, self.port, os.path.join(self.root, "service"),
                                        ["--frame-delay-ms", "200",
                                         "--video-delay-ms", "200"]) as service:
                token = service.sign_in(DEMO_ACCOUNT, DEMO_PASSWORD)["token"]
                finished_task(service, token, self.image)
                with Driver(PROGRAM, env=env) as page:
                    kept = self.keep_and_drag_out(page, desktop)
            with Driver(PROGRAM, env=env) as page:
                self.play_offline(page, kept)

    def keep_and_drag_out(self, page, desktop):
        shot = self.shots.take
        env = desktop.env
        account = find_by_text(page, "input#sign-in-account", "", timeout=60)
        page.type(account, DEMO_ACCOUNT)
        page.type(page.find("input#sign-in-password"), DEMO_PASSWORD)
        page.click(find_by_text(page, "button", "登录", exact=True))
        wait_for_text(page, "填好左侧")

        # Listed by the service, the finished work is kept without being asked.
        page.click(find_by_text(page, "button.view-switcher-button", "🎬 我的作品"))
        wait_for_text(page, "1 个已完成 · 点击查看 / 下载")
        find_by_text(page, ".work-kept", "已保存到本机", exact=True, timeout=90)
        wait_for_text(page, "已保存的作品可直接拖到文件夹或网页上传框")
        kept = self.kept_videos(desktop)
        self.assertEqual(len(kept), 1, kept)
        shot(page, "gallery-kept")

        # Where the page sits on the screen: the pointer is moved into the
        # window and the page says where it saw it.
        x, y, width, height = window_geometry(page.title(), env)
        page.script(WATCH_POINTER)
        inside = (x + width // 2, y + height // 2)
        xdotool("mousemove", inside[0] - 1, inside[1] - 1, env=env)
        xdotool("mousemove", *inside, env=env)
        seen = page.wait_for("return window.__pointer", timeout=10)
        card_x, card_y = page.script(CARD_CENTRE)
        start = (inside[0] - seen[0] + card_x, inside[1] - seen[1] + card_y)
        # The drop target stands beside the window, on the same screen.
        area = (x + width + 5, y, *DROP_SIZE)
        drop = (area[0] + area[2] // 2, area[1] + area[3] // 2)

        with DropTarget(env, area, os.path.join(self.root, "dropped")) as target:
            # Pressed on the card, moved past the drag threshold in steps, held
            # over the target so that it is told of the drag, then released.
            xdotool("mousemove", *start, env=env)
            xdotool("mousedown", 1, env=env)
            for step in range(1, 21):
                xdotool("mousemove", start[0] + (drop[0] - start[0]) * step // 20,
                        start[1] + (drop[1] - start[1]) * step // 20, env=env)
                time.sleep(0.05)
            time.sleep(0.5)
            xdotool("mousemove", drop[0] + 5, drop[1] + 5, env=env)
            time.sleep(0.5)
            xdotool("mouseup", 1, env=env)
            dropped = target.next_drop()
        self.assertEqual(len(dropped["uris"]), 1, dropped)
        uri = urllib.parse.urlsplit(dropped["uris"][0])
        self.assertEqual((uri.scheme, urllib.parse.unquote(uri.path)), ("file", kept[0]))
        with open(kept[0], "rb") as original, open(dropped["copies"][0], "rb") as copy:
            self.assertEqual(copy.read(), original.read())
        shot(page, "card-dragged-out")
        return kept[0]

    def play_offline(self, page, kept):
        shot = self.shots.take
        # Signed in from the keyring; the service does not answer.
        page.wait_for("return document.readyState === 'complete'"
                      " && document.getElementById('root').childElementCount > 0", timeout=60)
        page.click(find_by_text(page, "button.view-switcher-button", "🎬 我的作品", timeout=60))
        wait_for_text(page, "仅列出本机保存的作品", timeout=90)
        self.assertEqual(len(page.find_all(".work-card")), 1)
        self.assertEqual(text_of(page, ".work-caption"), VALUE_PROP)
        self.assertEqual(text_of(page, ".work-kept"), "已保存到本机")
        shot(page, "gallery-offline")

        page.click(page.find(".work-card"))
        first = page.wait_for(LOCAL_PLAYBACK_PAST, 60, 0.2, 0)
        later = page.wait_for(LOCAL_PLAYBACK_PAST, 30, 0.2, first + 0.5)
        self.assertGreater(later, first + 0.5)
        self.assertTrue(os.path.exists(kept))
        shot(page, "played-offline")


if __name__ == "__main__":
    run_with_display()
