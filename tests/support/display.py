"""The entry point of the test scripts that open a window."""

import os
import sys
import unittest


def run_with_display():
    """Runs the calling module's tests, or reports them skipped (exit status 77)
    when there is no display to open a window on."""
    if not os.environ.get("DISPLAY"):
        print("skipped: no display; run under Xvfb (tools/test.sh does)")
        sys.exit(77)
    unittest.main(module="__main__", verbosity=2)
