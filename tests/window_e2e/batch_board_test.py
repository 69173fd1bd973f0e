"""The batch board in the real talvorin window: two selling points drafted
with one action (one upload, two briefs, nothing paid), one row ticked and
its first frame confirmed; the program is killed (SIGKILL) while that paid
request is on its way. The new start shows the row's state as unknown with
what the service says, never sends the request again, and after the seller
has looked the frame arrives. The stand-in service counts every call.

Screenshots of every step go to test-results/window-e2e/batch-board/."""

import os
import sys
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean of caches
sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import harness  # noqa: E402
from harness import control_labelled, find_by_text, wait_for_text  # noqa: E402
from display import run_with_display  # noqa: E402
from webdriver import Driver  # noqa: E402

PROGRAM = os.environ["TALVORIN_PROGRAM"]
DEVSERVICE = os.environ["TALVORIN_DEVSERVICE"]
SERVICE_URL = os.environ["TALVORIN_SERVICE_URL"]
POINTS = ["杯壁双层隔热, 握着不烫手", "一手就能拧开, 通勤路上也方便"]
ENTER = "\ue007"  # the WebDriver key: a new line in the text area
ROW = f"{POINTS[0]} (国内, product.png)"
# Long enough for the program to be killed while the paid request waits.
PAID_ANSWER_DELAY_MS = 6000


class BatchBoardInTheRealWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = harness.service_port(SERVICE_URL)

    def setUp(self):
        self.root = harness.temp_root("talvorin-batch-board-")
        self.shots = harness.Screenshots("batch-board")
        self.image = os.path.join(self.root, "product.png")
        harness.write_png(self.image, 96, 128, lambda x, y: (204, 120, 92) if 20 < x < 76 else (250, 249, 246))

    def calls(self, service):
        status, counts = service.call("GET", "/_control/calls")
        self.assertEqual(status, 200)
        return counts

    def test_a_paid_request_cut_off_by_a_kill_is_never_sent_again(self):
        with harness.PrivateDesktop(self.root) as desktop, \
                harness.StandInService(DEVSERVICE, self.port, os.path.join(self.root, "service"),
                                       ["--frame-delay-ms", "1500"]) as service:
            env = desktop.env
            driver = Driver(PROGRAM, env=env)
            with driver as page:
                self.draft_and_pay(page, driver, service)
            with Driver(PROGRAM, env=env) as page:
                self.settle_after_restart(page, service)

    def draft_and_pay(self, page, driver, service):
        shot = self.shots.take
        account = find_by_text(page, "input#sign-in-account", "", timeout=60)
        page.type(account, "demo")
        page.type(page.find("input#sign-in-password"), "talvorin-demo")
        page.click(find_by_text(page, "button", "登录", exact=True))
        wait_for_text(page, "填好左侧")
        page.click(find_by_text(page, "button.view-switcher-button", "📋 批量"))
        wait_for_text(page, "批量生成")

        page.choose_file(page.find(".batch-source input[type=file]"), self.image)
        page.type(page.find("textarea.batch-points"), ENTER.join(POINTS))
        page.click(find_by_text(page, "button", "添加到表格", exact=True))
        wait_for_text(page, "共 2 行 · 已生成 0 行")
        page.click(find_by_text(page, "button", "全部生成 Brief 草稿", exact=True))
        wait_for_text(page, "共 2 行 · 已生成 2 行", timeout=60)
        counts = self.calls(service)
        self.assertEqual((counts["upload"], counts["createBrief"], counts["requestFirstFrame"]),
                         (1, 2, 0))
        shot(page, "drafted")

        page.click(control_labelled(page, f"选中: {ROW}"))
        page.click(find_by_text(page, "button", "为选中的 1 行生成首帧", exact=True))
        wait_for_text(page, "每行 0.5 AI 点, 共 1 × 0.5 = 0.5 AI 点")
        shot(page, "confirmation")
        status, _ = service.call("POST", "/_control/faults", body={
            "delay_ms": PAID_ANSWER_DELAY_MS, "delay_path": "/api/generate/brief/"})
        self.assertEqual(status, 200)
        page.click(find_by_text(page, "button", "确认生成 (扣 0.5 AI 点)", exact=True))
        deadline = time.monotonic() + 20
        while self.calls(service)["requestFirstFrame"] < 1:
            self.assertLess(time.monotonic(), deadline, "the paid request did not reach the service")
            time.sleep(0.1)
        harness.kill_program(driver, PROGRAM)
        status, _ = service.call("POST", "/_control/faults", body={"delay_ms": 0})
        self.assertEqual(status, 200)

    def settle_after_restart(self, page, service):
        shot = self.shots.take
        page.wait_for("return document.readyState === 'complete'"
                      " && document.getElementById('root').childElementCount > 0", timeout=60)
        page.click(find_by_text(page, "button.view-switcher-button", "📋 批量", timeout=60))
        wait_for_text(page, "状态未知, 请核对")
        # What the service says of the task: the request had reached it.
        wait_for_text(page, "服务端: 首帧", timeout=30)
        shot(page, "unknown-after-kill")
        time.sleep(4)  # more than a turn of the board's following
        self.assertEqual(self.calls(service)["requestFirstFrame"], 1)

        page.click(page.find(f"button[aria-label='已核对首帧: {ROW}']"))
        page.wait_for("return [...document.querySelectorAll('img')]"
                      ".some((img) => img.alt.startsWith('首帧: ') && img.complete && img.naturalWidth > 0)",
                      timeout=60)
        shot(page, "frame-after-settling")
        counts = self.calls(service)
        self.assertEqual((counts["requestFirstFrame"], counts["requestVideo"]), (1, 0))


if __name__ == "__main__":
    run_with_display()
