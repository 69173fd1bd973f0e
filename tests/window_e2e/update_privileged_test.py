"""The real program as the privileged installer: started as root with
--talvorin-privileged-install (as pkexec starts it), it reads the request on
standard input, checks the archive against the key compiled into it and leaves
a bundle that only root may change. A spoiled archive or a version other than
the signed one is refused with its message and exit status 1, and the
installed bundle stays as it was.

The builds and the key come from update_builds.py (the CTest fixture
window_e2e_update_builds); TALVORIN_UPDATE_WORK names its directory."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean of caches
sys.path.insert(0, os.path.dirname(__file__))
import update_harness  # noqa: E402

WORK = os.environ["TALVORIN_UPDATE_WORK"]
with open(os.path.join(WORK, "settings.json")) as f:
    SETTINGS = json.load(f)
OLD = SETTINGS["old_version"]
NEW = SETTINGS["new_version"]


def installed_version(bundle):
    with open(os.path.join(bundle, "Contents", "Info.plist")) as f:
        text = f.read()
    return NEW if f"<string>{NEW}</string>" in text else OLD


@unittest.skipUnless(os.geteuid() == 0, "the privileged installer runs as root")
class PrivilegedInstaller(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="talvorin-privileged-")
        os.chmod(self.root, 0o755)
        feed_dir = os.path.join(self.root, "feed")
        made = update_harness.publish(SETTINGS, feed_dir, "notes")
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(os.path.join(feed_dir, "latest.json")) as f:
            entry = next(iter(json.load(f)["platforms"].values()))
        self.signature = entry["signature"]
        with open(os.path.join(feed_dir, os.path.basename(entry["url"])), "rb") as f:
            self.archive = f.read()
        apps = os.path.join(self.root, "apps")
        os.makedirs(apps, mode=0o755)
        self.bundle, self.executable = update_harness.install_bundle(
            SETTINGS, SETTINGS["programs"][OLD], OLD, apps)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def install(self, archive, version):
        head = json.dumps({"location": self.bundle, "signature": self.signature,
                           "version": version, "allowDowngrades": False})
        return subprocess.run([self.executable, "--talvorin-privileged-install"],
                              input=head.encode() + b"\n" + archive, capture_output=True,
                              timeout=60, env={"PATH": "/usr/bin:/bin"})

    def test_a_signed_release_becomes_a_root_owned_bundle(self):
        done = self.install(self.archive, NEW)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(installed_version(self.bundle), NEW)
        self.assertEqual(os.stat(self.bundle).st_mode & 0o777, 0o755)
        for folder, dirs, files in os.walk(self.bundle):
            for path in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                info = os.lstat(path)
                self.assertEqual((info.st_uid, info.st_gid), (0, 0), path)
                self.assertEqual(info.st_mode & 0o022, 0, path)
        self.assertEqual(os.listdir(os.path.dirname(self.bundle)), ["Talvorin.app"])

    def test_what_the_signature_does_not_cover_is_refused(self):
        spoiled = bytearray(self.archive)
        spoiled[len(spoiled) // 3] ^= 0x5A
        cases = [
            ("a spoiled archive", bytes(spoiled), NEW, "The signature verification failed"),
            ("another version than the signed one", self.archive, "9.9.9",
             f"The update's signature is for version {NEW}, not for the offered version 9.9.9"),
        ]
        for name, archive, version, message in cases:
            with self.subTest(name):
                refused = self.install(archive, version)
                self.assertEqual(refused.returncode, 1)
                self.assertEqual(refused.stdout.decode().strip(), message)
                self.assertEqual(installed_version(self.bundle), OLD)
                self.assertEqual(os.listdir(os.path.dirname(self.bundle)), ["Talvorin.app"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
