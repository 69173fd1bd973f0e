"""Tries the update by hand: publishes 0.1.7 on the loopback HTTPS feed,
installs the 0.1.6 program as a bundle in a temporary folder and starts it.
Click "立即更新", then "立即重启"; the feed stays up until you press Ctrl+C.

Usage: try_update.py WORK_DIR [--tamper]
WORK_DIR is what update_builds.py prepared, for instance
build-test/window-e2e-update after `ctest -R window_e2e_update_builds`."""

import json
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source tree clean of caches
sys.path.insert(0, os.path.dirname(__file__))
import update_harness  # noqa: E402


def main():
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    with open(os.path.join(sys.argv[1], "settings.json")) as f:
        settings = json.load(f)
    root = tempfile.mkdtemp(prefix="talvorin-try-update-")
    feed_dir = os.path.join(root, "feed")
    made = update_harness.publish(settings, feed_dir, "手动试一次更新", "--tamper" in sys.argv)
    if made.returncode != 0:
        sys.exit(made.stderr)
    bundle, executable = update_harness.install_bundle(
        settings, settings["programs"][settings["old_version"]], settings["old_version"],
        os.path.join(root, "Applications"))
    with update_harness.FeedServer(feed_dir, settings["feed_port"], settings["server_cert"],
                                   settings["server_key"], hold_archive=False) as feed:
        print(f"feed: https://127.0.0.1:{settings['feed_port']}/latest.json\nbundle: {bundle}")
        program = subprocess.Popen([executable])
        try:
            program.wait()
            input("The program ended (after a restart the new one may still run). "
                  "Press Enter to stop the feed. ")
        except (KeyboardInterrupt, EOFError):
            pass
        finally:
            if program.poll() is None:
                program.terminate()
                program.wait()
        print("requests:", [request[0] for request in feed.requests])


if __name__ == "__main__":
    main()
