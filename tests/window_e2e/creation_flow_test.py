"""One video from start to end in the real talvorin window, against the local
stand-in of the generation service: sign in, choose the product image, draft
and edit the brief, make and remake the first frame, make the video, watch it,
download it through the desktop's link handler, find it in the gallery; then
quit, start again and still be signed in, with the token in the keyring.

The program runs under Xvfb with its real host and bridge and is driven through
WebKit's own WebDriver. Screenshots of every step go to
test-results/window-e2e/creation-flow/."""

import json
import os
import sys
import time
import unittest
import urllib.request

sys.dont_write_bytecode = True  # keep the source tree clean of caches
sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import harness  # noqa: E402
from harness import find_by_text, text_of, wait_for_text  # noqa: E402
from display import run_with_display  # noqa: E402
from webdriver import Driver  # noqa: E402

# The kept copy plays: read from the page's own origin into a blob.
PLAYING_FROM_BLOB = """
const video = document.querySelector('.video-area video');
return !!video && video.currentSrc.startsWith('blob:') && video.currentTime > 0;
"""

PROGRAM = os.environ["TALVORIN_PROGRAM"]
DEVSERVICE = os.environ["TALVORIN_DEVSERVICE"]
SERVICE_URL = os.environ["TALVORIN_SERVICE_URL"]

DEMO_ACCOUNT = "demo"
DEMO_PASSWORD = "talvorin-demo"
CREDENTIAL_ITEM = "talvorin-auth"
TOKEN_SCHEMA = "com.talvorin.desktop.Token"
VALUE_PROP = "杯壁双层隔热, 握着不烫手, 办公室午后一杯刚刚好"
EDITED_HOOK = "先别急着倒水: 摸一下杯壁 ☕ 还是凉的"
IMAGE_NAME = "产品图-保温杯.png"

VIDEO_PLAYING = """
const v = document.querySelector('.video-area video');
return !!v && !v.paused && !v.ended && v.readyState >= 2 && v.currentTime > 0;
"""
# Only when the video does not play: what the element says, and whether the
# web view would let it start.
VIDEO_DIAGNOSIS = """
const done = arguments[arguments.length - 1];
const v = document.querySelector('.video-area video');
if (!v) { done('no video element'); return; }
const state = {src: v.currentSrc, paused: v.paused, readyState: v.readyState,
               networkState: v.networkState, currentTime: v.currentTime, autoplay: v.autoplay,
               muted: v.muted, error: v.error && v.error.code};
v.play().then(() => done({...state, playWhenAsked: 'started'}),
              (e) => done({...state, playWhenAsked: e.name + ': ' + e.message}));
"""
FRAME_SHOWN = """
const img = document.querySelector('img[alt="生成的首帧图"]');
return img && img.complete && img.naturalWidth > 0 ? img.getAttribute('src') : null;
"""
# The page's own requests tell which task it follows.
TASK_IDS_REQUESTED = """
return performance.getEntriesByType('resource').map((e) => e.name)
  .map((n) => (n.match(/\\/api\\/tasks\\/([^/?#]+)(?:[?#]|$)/) || [])[1]).filter(Boolean);
"""
FIRST_RECORD_FETCHED = """
return performance.getEntriesByType('resource')
  .some((e) => /\\/api\\/tasks\\/[^/?#]+$/.test(e.name) && e.responseEnd > 0);
"""
CONTROL, RELEASE_KEYS = "\ue009", "\ue000"
STORED_SESSION = "return localStorage.getItem('talvorin-auth')"


def cup_colour(x, y):
    """A light background with a dark rounded block in the middle."""
    inside = 40 <= x < 120 and 30 <= y < 140
    return (40, 90, 150) if inside else (245, 242, 236 - (y % 16))


class CreationFlowInTheRealWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = harness.service_port(SERVICE_URL)

    def setUp(self):
        self.root = harness.temp_root("talvorin-window-e2e-")
        self.shots = harness.Screenshots("creation-flow")
        self.image = os.path.join(self.root, IMAGE_NAME)
        harness.write_png(self.image, 160, 170, cup_colour)

    def wait_for_the_video_to_play(self, page):
        try:
            page.wait_for(VIDEO_PLAYING, timeout=60)
        except Exception:
            state = page.async_script(VIDEO_DIAGNOSIS)
            self.fail(f"the finished video does not play by itself: {state}")

    def kept_videos(self, desktop):
        folder = os.path.join(desktop.home, "Videos", "Talvorin")
        if not os.path.isdir(folder):
            return []
        return sorted(os.path.join(folder, name) for name in os.listdir(folder)
                      if name.endswith((".webm", ".mp4")))

    def stored_session(self, page):
        raw = page.script(STORED_SESSION)
        self.assertIsNotNone(raw, "no session record in local storage")
        return json.loads(raw)["state"]

    def keyring_tokens(self, desktop):
        return [item for item in desktop.secret_items(service=CREDENTIAL_ITEM)
                if item.get("schema") == TOKEN_SCHEMA]

    def test_a_video_from_sign_in_to_gallery_and_a_session_that_survives_a_restart(self):
        with harness.PrivateDesktop(self.root) as desktop, \
                harness.StandInService(DEVSERVICE, self.port, os.path.join(self.root, "service"),
                                       ["--frame-delay-ms", "4000",
                                        "--video-delay-ms", "7000"]) as service:
            env = desktop.env
            with Driver(PROGRAM, env=env) as page:
                self.first_run(page, desktop, service)
            self.second_run(env, desktop, service)

    def first_run(self, page, desktop, service):
        shot = self.shots.take
        # Sign in.
        account = find_by_text(page, "input#sign-in-account", "", timeout=60)
        shot(page, "sign-in")
        self.assertEqual(self.keyring_tokens(desktop), [])
        page.type(account, DEMO_ACCOUNT)
        page.type(page.find("input#sign-in-password"), DEMO_PASSWORD)
        page.click(find_by_text(page, "button", "登录", exact=True))
        wait_for_text(page, "剩余 20.0 AI 点")
        wait_for_text(page, "填好左侧")
        shot(page, "signed-in")

        # Choose the product image through the file chooser.
        page.choose_file(page.find("input[type=file]"), self.image)
        wait_for_text(page, "✅ 已上传 · 点击更换")
        self.assertEqual(text_of(page, ".picker-name"), IMAGE_NAME)
        self.assertTrue(page.script(
            "const i = document.querySelector('img.picker-preview');"
            " return i.complete && i.naturalWidth === 160 && i.naturalHeight === 170"))

        # Selling point and market, then the brief.
        page.type(page.find("textarea.value-prop-field"), VALUE_PROP)
        wait_for_text(page, f"{len(VALUE_PROP)} / 200")
        shot(page, "image-and-selling-point")
        request = find_by_text(page, "button.brief-request-button", "生成 Brief 草稿")
        page.click(request)
        wait_for_text(page, "编辑 Video Brief")
        # The editor starts from the brief of the answer and starts afresh
        # from the task record's brief when that arrives: edit after that.
        page.wait_for(FIRST_RECORD_FETCHED, timeout=30)
        page.async_script(harness.NEXT_FRAMES)
        editor = page.find("textarea.brief-json")
        brief_text = page.script("return document.querySelector('textarea.brief-json').value")
        brief = json.loads(brief_text)
        self.assertEqual(brief_text, json.dumps(brief, indent=2, ensure_ascii=False))
        shot(page, "brief-drafted")

        # Edit the JSON: replace the whole text by the brief with a new hook.
        self.assertNotEqual(brief["recommended_hook"], EDITED_HOOK)
        brief["recommended_hook"] = EDITED_HOOK
        edited = json.dumps(brief, ensure_ascii=False)
        page.click(editor)
        page.type(editor, CONTROL + "a" + RELEASE_KEYS)  # select all
        page.type(editor, edited)
        self.assertEqual(
            json.loads(page.script("return document.querySelector('textarea.brief-json').value")),
            brief)
        wait_for_text(page, EDITED_HOOK)  # the summary follows the text
        shot(page, "brief-edited")

        # First frame: the edited brief is saved first, then the frame is made.
        page.click(find_by_text(page, "button.brief-frame", "🎨 生成首帧 (扣 0.5 AI 点)"))
        wait_for_text(page, "Seedream 生成首帧中")
        shot(page, "first-frame-waiting")
        first_frame = page.wait_for(FRAME_SHOWN, timeout=60)
        self.assertTrue(first_frame.endswith("/frame-1.svg"), first_frame)
        wait_for_text(page, "剩余 19.5 AI 点")
        shot(page, "first-frame")
        task_ids = set(page.script(TASK_IDS_REQUESTED))
        self.assertEqual(len(task_ids), 1, task_ids)
        task_id = task_ids.pop()
        token = self.keyring_tokens(desktop)[0]["secret"]
        status, record = service.call("GET", f"/api/tasks/{task_id}", token=token)
        self.assertEqual(status, 200)
        self.assertEqual(record["brief"]["recommended_hook"], EDITED_HOOK)

        # Regenerate the frame.
        page.click(find_by_text(page, "button.frame-action", "🔄 重新生成首帧"))
        wait_for_text(page, "Seedream 生成首帧中")
        second_frame = page.wait_for(
            FRAME_SHOWN.replace("? img.getAttribute('src') : null",
                                "&& img.getAttribute('src').endsWith('/frame-2.svg')"
                                " ? img.getAttribute('src') : null"), timeout=60)
        self.assertNotEqual(second_frame, first_frame)
        wait_for_text(page, "剩余 19.0 AI 点")
        shot(page, "first-frame-regenerated")

        # Continue to the video and watch it play.
        page.click(find_by_text(page, "button.frame-action", "🎬 继续生成视频"))
        wait_for_text(page, "Kling Omni 生成视频中")
        shot(page, "video-waiting")
        wait_for_text(page, "✅ 视频生成完成", timeout=90)
        self.wait_for_the_video_to_play(page)
        wait_for_text(page, "剩余 18.0 AI 点")
        shot(page, "video-playing")

        # The video is kept on this computer by itself, byte for byte as the
        # service serves it; it plays from there when the work is opened again.
        find_by_text(page, "button.download-button", "📂 在文件夹中显示", timeout=90)
        kept = self.kept_videos(desktop)
        self.assertEqual(len(kept), 1, kept)
        self.assertRegex(os.path.basename(kept[0]), r"^\d{4}-\d\d-\d\d .+ 国内\.webm$")
        status, link = service.call("GET", f"/api/tasks/{task_id}/download", token=token)
        self.assertEqual(status, 200)
        with urllib.request.urlopen(link["download_url"], timeout=30) as answer:
            served = answer.read()
        with open(kept[0], "rb") as file:
            self.assertEqual(file.read(), served)
        self.assertTrue(os.path.exists(kept[0] + ".json"))
        shot(page, "video-kept")

        # The link still goes to the desktop's handler for web links.
        self.assertEqual(desktop.opened_urls(), [])
        page.click(find_by_text(page, "button", "在浏览器中打开下载链接"))
        deadline = time.monotonic() + 30
        while not desktop.opened_urls() and time.monotonic() < deadline:
            time.sleep(0.2)
        status, link = service.call("GET", f"/api/tasks/{task_id}/download", token=token)
        self.assertEqual(status, 200)
        self.assertEqual(desktop.opened_urls(), [link["download_url"]])
        self.assertFalse(page.script("return !!document.querySelector('.result-error')"))
        shot(page, "video-downloaded")

        # The gallery lists the work; a click reopens it.
        page.click(find_by_text(page, "button.view-switcher-button", "🎬 我的作品"))
        wait_for_text(page, "1 个已完成 · 点击查看 / 下载")
        self.assertEqual(len(page.find_all(".work-card")), 1)
        self.assertEqual(text_of(page, ".work-caption"), VALUE_PROP)
        self.assertRegex(text_of(page, ".work-badge"), r"^国内 · 15s$")
        self.assertRegex(text_of(page, ".work-time"), r"^\d{4}/\d\d/\d\d \d\d:\d\d$")
        self.assertEqual(text_of(page, ".work-kept"), "已保存到本机")
        shot(page, "gallery")
        page.click(page.find(".work-card"))
        wait_for_text(page, "✅ 视频生成完成")
        self.wait_for_the_video_to_play(page)
        page.wait_for(PLAYING_FROM_BLOB, timeout=60)
        shot(page, "work-reopened")

        # The token is in the keyring, and not in local storage.
        items = self.keyring_tokens(desktop)
        self.assertEqual(len(items), 1, items)
        self.assertEqual(items[0].get("attribute.service"), CREDENTIAL_ITEM)
        self.assertRegex(items[0]["secret"], r"^\S{16,}$")
        stored = self.stored_session(page)
        self.assertIsNone(stored["token"])
        self.assertTrue(stored["isLoggedIn"])
        raw = page.script(STORED_SESSION)
        self.assertNotIn(items[0]["secret"], raw)
        self.assertEqual(service.call("GET", "/api/me", token=items[0]["secret"])[0], 200)
        self.token = items[0]["secret"]

    def second_run(self, env, desktop, service):
        shot = self.shots.take
        with Driver(PROGRAM, env=env) as page:
            page.wait_for("return document.readyState === 'complete'"
                          " && document.getElementById('root').childElementCount > 0", timeout=60)
            # Signed in from the start: the frame, not the sign-in form.
            wait_for_text(page, "剩余 18.0 AI 点")
            self.assertFalse(page.script("return !!document.querySelector('#sign-in-account')"))
            # The service accepts the restored token: the gallery needs it.
            page.click(find_by_text(page, "button.view-switcher-button", "🎬 我的作品"))
            wait_for_text(page, "1 个已完成 · 点击查看 / 下载")
            shot(page, "restarted-signed-in")
            stored = self.stored_session(page)
            self.assertIsNone(stored["token"])
            self.assertTrue(stored["isLoggedIn"])
            self.assertNotIn(self.token, page.script(STORED_SESSION))
            items = self.keyring_tokens(desktop)
            self.assertEqual([item["secret"] for item in items], [self.token])


if __name__ == "__main__":
    run_with_display()
