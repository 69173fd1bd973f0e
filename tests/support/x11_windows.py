"""Finding the program's window on the X server, as a user would see it."""

import subprocess
import time


def wait_for_window(title, timeout=30, env=None):
    """The id of the first visible window titled exactly `title`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               capture_output=True, text=True, env=env)
        if found.returncode == 0 and found.stdout.strip():
            return found.stdout.split()[0]
        time.sleep(0.2)
    raise AssertionError(f"no window titled {title!r} appeared")
