"""The page is painted in every locale a seller may run the program in, as
the X server shows the window: the sign-in card, then the creation view after
signing in. Judged from screenshots of the window's pixels, not from the DOM,
which WebDriver reads even from a page that is never drawn.

Chinese, Japanese and Korean locales matter most: GTK then picks its XIM
input method by itself when no input method framework is set, and a web view
drawn without its compositor stops painting once a text field has focus."""

import os
import sys
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean of caches
sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import harness  # noqa: E402
from harness import find_by_text, wait_for_text  # noqa: E402
from display import run_with_display  # noqa: E402
from pixels import dark_pixels, window_screenshot, window_size  # noqa: E402
from webdriver import Driver  # noqa: E402
from x11_windows import wait_for_window  # noqa: E402

PROGRAM = os.environ["TALVORIN_PROGRAM"]
DEVSERVICE = os.environ["TALVORIN_DEVSERVICE"]
SERVICE_URL = os.environ["TALVORIN_SERVICE_URL"]

TITLE = "泊舟狸 · Talvorin"
LOCALES = ["C.UTF-8", "en_US.UTF-8", "zh_CN.UTF-8", "zh_TW.UTF-8", "zh_HK.UTF-8", "ja_JP.UTF-8"]

# The sign-in card holds its title, lead line, labels and button text; the
# creation panel its headings, the counter and the market buttons. Drawn,
# each has well over a thousand text pixels; an unpainted window has none.
MIN_TEXT_PIXELS = 800

# Where an element is on the page, and how large the page is, so that the
# box can be found in the window's pixels.
BOX_OF = """
const el = document.querySelector(arguments[0]);
if (!el) return null;
const r = el.getBoundingClientRect();
return {x: r.x, y: r.y, width: r.width, height: r.height,
        pageWidth: window.innerWidth, pageHeight: window.innerHeight};
"""


class PaintedInEveryLocale(unittest.TestCase):
    def setUp(self):
        self.root = harness.temp_root("talvorin-locales-")
        self.results = os.path.join(harness.RESULTS_DIR, "locale-paint")
        os.makedirs(self.results, exist_ok=True)

    def text_pixels(self, page, window, env, selector, label):
        """The dark pixels inside the element's box in the window's pixels,
        once the page has had its frames and a moment to draw them."""
        page.async_script(harness.NEXT_FRAMES)
        time.sleep(1.0)
        box = page.script(BOX_OF, selector)
        self.assertIsNotNone(box, f"{selector} is not on the page")
        shot = os.path.join(self.results, f"{label}.png")
        window_screenshot(window, shot, env)
        width, height = window_size(window, env)
        # The page fills the window below the header bar, inside the same
        # border on the left, right and bottom.
        border = (width - box["pageWidth"]) / 2
        top = height - box["pageHeight"] - border
        return dark_pixels(shot, (border + box["x"], top + box["y"], box["width"], box["height"]))

    def test_sign_in_and_creation_views_are_drawn_in_each_locale(self):
        port = harness.service_port(SERVICE_URL)
        with harness.StandInService(DEVSERVICE, port, os.path.join(self.root, "service")):
            for locale in LOCALES:
                with self.subTest(locale=locale):
                    self.check_locale(locale)

    def check_locale(self, locale):
        with harness.PrivateDesktop(os.path.join(self.root, locale)) as desktop:
            env = harness.in_locale(desktop.env, locale)
            with Driver(PROGRAM, env=env) as page:
                account = find_by_text(page, "input#sign-in-account", "", timeout=60)
                window = wait_for_window(TITLE, env=env)
                drawn = self.text_pixels(page, window, env, "form.sign-in-card",
                                         f"{locale}-sign-in")
                self.assertGreaterEqual(
                    drawn, MIN_TEXT_PIXELS,
                    f"under {locale} the sign-in card is not drawn ({drawn} text pixels)")

                page.type(account, "demo")
                page.type(page.find("input#sign-in-password"), "talvorin-demo")
                page.click(find_by_text(page, "button", "登录", exact=True))
                wait_for_text(page, "填好左侧")
                page.click(page.find("textarea.value-prop-field"))
                page.type(page.find("textarea.value-prop-field"), "杯壁双层隔热, 握着不烫手")
                wait_for_text(page, "13 / 200")
                drawn = self.text_pixels(page, window, env, "section.creation-panel",
                                         f"{locale}-creation")
                self.assertGreaterEqual(
                    drawn, MIN_TEXT_PIXELS,
                    f"under {locale} the creation view is not drawn ({drawn} text pixels)")


if __name__ == "__main__":
    run_with_display()
