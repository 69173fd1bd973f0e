"""The locale the window tests run the program in. Our sellers' desktops run
in Chinese, and GTK chooses its input method, among other things, by the
locale: the tests run in theirs unless TALVORIN_TEST_LOCALE names another."""

import os
import subprocess

SELLER_LOCALE = os.environ.get("TALVORIN_TEST_LOCALE") or "zh_CN.UTF-8"


def _normalised(name):
    return name.lower().replace("utf-8", "utf8")


def installed_locales():
    names = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    return {_normalised(name) for name in names}


def in_locale(env, locale=SELLER_LOCALE):
    """env with the whole locale set to `locale`, as LANG is on a desktop set
    up in that language, and no input method chosen by hand."""
    if _normalised(locale) not in installed_locales():
        raise AssertionError(f"the locale {locale} is not generated on this system; "
                             "tools/setup.sh generates the ones the tests use")
    env = {name: value for name, value in env.items()
           if not name.startswith("LC_") and name not in ("LANGUAGE", "GTK_IM_MODULE")}
    env["LANG"] = locale
    return env
