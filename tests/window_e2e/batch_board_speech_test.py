"""The batch board by keyboard in the real talvorin window, with Orca
listening: every action of the board is reached and pressed with keys as a
user's (xdotool), and what Orca says of it is checked in order. The walk goes
through every state a row can be in after its draft: rows added (one too short
to send), drafted, a paid first frame confirmed, approved, a video refused by
the batch's cap and then made, three openings to choose from, and a frame
that fails without its points coming back. Files and the Chinese selling
points go in through WebDriver. The stand-in service counts every call.

What Orca said is kept step by step in
test-results/window-e2e/batch-board-speech/spoken.txt, beside a screenshot
of each state of the board."""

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
IMAGE = "product.png"
POINTS = ["杯壁双层隔热, 握着不烫手", "一手就能拧开, 通勤路上也方便", "太短"]
ENTER = "\ue007"  # the WebDriver key: a new line in the text area
FIRST = f"{POINTS[0]} (国内, {IMAGE})"
SECOND = f"{POINTS[1]} (国内, {IMAGE})"

# The board's table as the accessibility bus has it: its size and the
# names of its column headers.
TABLE_FACTS = """
import json, pyatspi
tables = []
def text_of(item):
    text = item.queryText()
    return text.getText(0, text.characterCount)
def look(item):
    if item.getRole() == pyatspi.ROLE_TABLE:
        table = item.queryTable()
        headers = [table.getColumnHeader(i) for i in range(table.nColumns)]
        tables.append({"rows": table.nRows, "columns": table.nColumns,
                       "headers": [header.name or text_of(header) for header in headers]})
    for child in item:
        if child is not None:
            look(child)
for application in pyatspi.Registry.getDesktop(0):
    if application is not None and application.name != "orca":
        look(application)
print(json.dumps(tables))
"""

FOCUS = """
const [selector, text] = arguments;
const norm = (s) => s.replace(/\\s+/g, ' ').trim();
// A label may show a short word and hold the whole name for screen readers.
const said = (el) => norm(el.querySelector('.visually-hidden')?.textContent ?? el.textContent);
let found = [...document.querySelectorAll(selector)].find((el) => text === null || said(el) === text);
if (!found) return false;
if (found instanceof HTMLLabelElement) found = found.control;
found.focus();
return document.activeElement === found;
"""


class TheBatchBoardByKeyboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not screen_reader.available():
            raise AssertionError(
                f"Orca is missing ({screen_reader.ORCA}); tools/setup.sh installs it")
        cls.port = harness.service_port(SERVICE_URL)

    def setUp(self):
        self.root = harness.temp_root("talvorin-batch-speech-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.shots = harness.Screenshots("batch-board-speech")
        self.image = os.path.join(self.root, IMAGE)
        harness.write_png(self.image, 96, 128,
                          lambda x, y: (204, 120, 92) if 20 < x < 76 else (250, 249, 246))
        self.steps = []

    def test_every_action_of_the_board_by_keys_and_what_is_said(self):
        with harness.PrivateDesktop(self.root) as desktop, \
                harness.StandInService(DEVSERVICE, self.port, os.path.join(self.root, "service"),
                                       ["--frame-delay-ms", "1500", "--video-delay-ms", "1500"]) \
                as service:
            self.env = desktop.env
            self.service = service
            # The accessibility bridge is what this test is about.
            del self.env["NO_AT_BRIDGE"]
            # Orca first: the web view passes its page on to the bus only when
            # a screen reader is running as it starts.
            with screen_reader.ScreenReader(self.root, self.env) as reader:
                self.reader = reader
                try:
                    with Driver(PROGRAM, env=self.env) as page:
                        self.page = page
                        self.walk(page)
                finally:
                    self.keep(reader)

    def walk(self, page):
        shot = self.shots.take
        window = wait_for_window(WINDOW_TITLE, env=self.env)
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=self.env, check=True,
                       timeout=30)
        account = find_by_text(page, "input#sign-in-account", "", timeout=60)
        page.type(account, "demo")
        page.type(page.find("input#sign-in-password"), "talvorin-demo")
        page.click(find_by_text(page, "button", "登录", exact=True))
        wait_for_text(page, "填好左侧")

        self.focus("button.view-switcher-button", "📋 批量")
        self.step("open the board", lambda: self.key("Return"),
                  ["批量生成", "每一行的 Brief 草稿免费生成"])
        shot(page, "empty")

        # Rows: an image, three selling points (one too short), both markets.
        page.choose_file(page.find(".batch-source input[type=file]"), self.image)
        page.type(page.find("textarea.batch-points"), ENTER.join(POINTS))
        self.step("Tab to the first market", lambda: self.key("Tab"), ["国内 check box checked"])
        said = self.step("Tab to the second market", lambda: self.key("Tab"),
                         ["海外 check box not checked"])
        self.step("tick it", lambda: self.key("space"), ["checked"])
        said = self.step("Tab to 添加到表格, ready", lambda: self.key("Tab"),
                         ["添加到表格 push button"])
        self.assertNothingSaid(said, "请选择", "请填写", "grayed")
        self.step("add the rows", lambda: self.key("Return"), ["已添加 6 行"])
        wait_for_text(page, "共 6 行 · 已生成 0 行")
        # A real table with its headers, as the accessibility bus has it.
        tables = self.accessible_tables()
        self.assertEqual(len(tables), 1, tables)
        self.assertEqual(tables[0]["columns"], 11)
        self.assertEqual(tables[0]["headers"],
                         ["选择", "产品图", "卖点", "市场", "状态", "开场钩子", "达人", "声音", "首帧",
                          "视频", "操作"])
        shot(page, "rows-added")

        # Free drafts of every row that can be sent, with one action.
        self.focus("button", "全部生成 Brief 草稿")
        self.step("draft every row", lambda: self.key("Return"),
                  ["4 个 Brief 草稿已生成"], timeout=60)
        wait_for_text(page, "共 6 行 · 已生成 4 行")
        self.assertEqual(self.calls()["createBrief"], 4)
        self.assertEqual(self.calls()["upload"], 1)
        shot(page, "drafted")

        # On into the table by Tab: the paid actions say what they still need.
        self.step("Tab to the frame action", lambda: self.key("Tab"),
                  ["为选中的 0 行生成首帧 push button"])
        self.key("Tab")
        self.step("Tab to the cap", lambda: self.key("Tab"), ["本批最多花"])
        self.step("Tab into the table", lambda: self.key("Tab"), [f"选中: {FIRST} check box not checked"])
        self.step("tick the first row", lambda: self.key("space"), ["checked"])
        self.step("Tab to its 打开", lambda: self.key("Tab"), [f"打开: {FIRST} push button"])

        # The paid first frame: one confirmation with the sum; Escape leaves it.
        self.focus("button", "为选中的 1 行生成首帧")
        # The dialog is said with what it costs, as one.
        self.step("ask for the first frame", lambda: self.key("Return"),
                  ["为选中的 1 行生成首帧 dialog 每行 0.5 AI 点, 共 1 × 0.5 = 0.5 AI 点 生成后余额: 19.5 AI 点"])
        shot(page, "confirmation")
        self.step("Escape leaves it", lambda: self.key("Escape"),
                  ["为选中的 1 行生成首帧 push button"])
        self.assertEqual(self.calls()["requestFirstFrame"], 0)
        self.key("Return")
        self.step("Tab to 确认", lambda: self.key("Tab", "Tab"),
                  ["确认生成 (扣 0.5 AI 点) push button"])
        self.step("confirm", lambda: self.key("Return"), ["已为 1 行请求首帧"])
        shot(page, "frame-generating")
        self.step("the frame arrives", None, ["1 个首帧待审核"], timeout=60)
        self.assertEqual(self.calls()["requestFirstFrame"], 1)

        self.focus("label", f"通过首帧: {FIRST}")
        self.step("approve the frame", lambda: self.key("space"), ["checked"])
        shot(page, "frame-approved")

        # The cap holds the batch: 0.5 spent, a video of 1 over a cap of 1.
        self.focus(".batch-cap input", heard="本批最多花 AI 点 entry")
        self.key("1")
        wait_for_text(page, "上限内还可花 0.5 AI 点")
        self.focus("button", "为选中的 1 行生成视频")
        self.step("a video over the cap", lambda: self.key("Return"),
                  ["为选中的 1 行生成视频 dialog 每行 1 AI 点, 共 1 × 1.0 = 1.0 AI 点 生成后余额: 18.5 AI 点",
                   "超过本批上限 1.0 AI 点: 已花 0.5, 这次要 1.0"])
        shot(page, "refused-by-cap")
        self.step("Escape, back on the video action", lambda: self.key("Escape"),
                  ["为选中的 1 行生成视频 push button"])
        # The cap is the next stop; clear it and come back. (Orca names a
        # field it has been in before only by its selected text.)
        self.step("Tab to the cap", lambda: self.key("Tab"), ["1", "selected"])
        self.key("BackSpace")
        wait_for_text(page, "本批已扣 0.5 AI 点 · 已退还 0 AI 点")
        self.step("back to the video action", lambda: self.key("shift+Tab"),
                  ["为选中的 1 行生成视频 push button"])
        self.key("Return")
        self.step("confirm the video", lambda: (self.key("Tab", "Tab"), self.key("Return")),
                  ["已为 1 行请求视频"])
        self.step("the video arrives", None, ["1 个视频已生成"], timeout=60)
        self.assertEqual(self.calls()["requestVideo"], 1)
        shot(page, "video-made")

        # Three openings of the second row, side by side; one is kept.
        self.focus(f"button[aria-label='3 个开场: {SECOND}']", heard=f"3 个开场: {SECOND} push button")
        self.step("draft three openings", lambda: self.key("Return"),
                  [f"留下现在的: {SECOND} push button", "已生成 3 个开场, 请留下一个"], timeout=60)
        shot(page, "openings")
        self.step("Tab to the next", lambda: self.key("Tab"), [f"留下开场 1: {SECOND} push button"])
        self.key("Return")
        page.wait_for("return !document.querySelector('.batch-variants')")
        self.assertEqual(self.calls()["createBrief"], 7)

        # A frame that fails and whose points do not come back.
        status, _ = self.service.call("POST", "/_control/faults",
                                      body={"fail_every": 1, "no_refund": True})
        self.assertEqual(status, 200)
        self.focus("label", f"选中: {FIRST}")
        self.key("space")
        self.focus("label", f"选中: {SECOND}")
        self.key("space")
        self.focus("button", "为选中的 1 行生成首帧")
        self.key("Return")
        self.step("confirm a frame that will fail", lambda: (self.key("Tab", "Tab"), self.key("Return")),
                  ["已为 1 行请求首帧"])
        self.step("it fails", None, ["1 个首帧失败"], timeout=60)
        wait_for_text(page, "可能未退还 0.5 AI 点", timeout=30)
        shot(page, "failed-not-refunded")
        self.focus(f"button[aria-label='复制退款申请: {SECOND}']",
                   heard=f"复制退款申请: {SECOND} push button")
        self.step("copy the refund request", lambda: self.key("Return"), ["退款申请已复制"])
        counts = self.calls()
        self.assertEqual((counts["upload"], counts["createBrief"], counts["requestFirstFrame"],
                          counts["requestVideo"]), (1, 7, 2, 1))

    # Helpers.

    def step(self, name, action, lines, timeout=30):
        """Does `action` (none: what Orca says next), then waits for each of
        `lines` to be said, in this order; returns all that was said."""
        mark = self.reader.mark()
        if action is not None:
            action()
        position = mark
        try:
            for line in lines:
                position = self.reader.wait_for(line, after=position, timeout=timeout)
        finally:
            self.steps.append((name, self.reader.since(mark)))
        return self.reader.since(mark)

    def assertNothingSaid(self, said, *words):
        self.assertEqual([line for line in said if any(word in line for word in words)], [], said)

    def key(self, *keys):
        subprocess.run(["xdotool", "key", "--delay", "100", *keys], env=self.env, check=True,
                       timeout=30)

    def focus(self, selector, text=None, heard=None):
        """Puts the keyboard on an element far away in the tab order (the
        first matching `selector`, with `text` if given), as a user's Tab
        from a nearby one would, and waits until Orca has said `heard` (by
        default `text`): keys pressed before that would go to Orca's own
        commands instead of the element."""
        mark = self.reader.mark()
        self.page.wait_for(FOCUS, 30, 0.2, selector, text)
        self.reader.wait_for(heard or text, after=mark)

    def calls(self):
        status, counts = self.service.call("GET", "/_control/calls")
        self.assertEqual(status, 200)
        return counts

    def accessible_tables(self):
        # Debian's own interpreter, which has the AT-SPI bindings.
        found = subprocess.run([screen_reader.PYTHON, "-c", TABLE_FACTS], env=self.env,
                               capture_output=True, text=True, check=True, timeout=60)
        return json.loads(found.stdout)

    def keep(self, reader):
        with open(os.path.join(self.shots.dir, "spoken.txt"), "w", encoding="utf-8") as out:
            for name, said in self.steps:
                out.write(f"## {name}\n")
                out.writelines(f"{line}\n" for line in said)
            out.write("## everything\n")
            out.writelines(f"{line}\n" for line in reader.spoken())


if __name__ == "__main__":
    run_with_display()
