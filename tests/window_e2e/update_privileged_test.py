"""The real program as the privileged installer: started as root with
--talvorin-privileged-install (as pkexec starts it), it reads the request on
standard input, checks the archive against the key compiled into it and leaves
a bundle that only root may change. A spoiled archive, a version other than
the signed one, a location other than its own bundle or an older release is
refused with its message and exit status 1, and every tree stays as it was.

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


def snapshot(top):
    """Every node below top with its mode, owner and content."""
    nodes = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            content = b""
            if os.path.islink(path):
                content = os.readlink(path).encode()
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    content = f.read()
            nodes[os.path.relpath(path, top)] = (info.st_mode, info.st_uid, content)
    return nodes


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

    def install(self, archive, version, location=None, signature=None, executable=None):
        # allowDowngrades is what an earlier program sent; the installer ignores it.
        head = json.dumps({"location": location or self.bundle,
                           "signature": signature or self.signature,
                           "version": version, "allowDowngrades": True})
        return subprocess.run([executable or self.executable, "--talvorin-privileged-install"],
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

    def test_it_replaces_only_its_own_bundle_and_only_by_a_newer_release(self):
        system = os.path.join(self.root, "etc")
        os.makedirs(os.path.join(system, "ssh"))
        with open(os.path.join(system, "passwd"), "w") as f:
            f.write("root:x:0:0:root:/root:/bin/bash\n")
        home = os.path.join(self.root, "home", "someone")
        os.makedirs(os.path.join(home, "Documents"))
        with open(os.path.join(home, "Documents", "thesis.txt"), "w") as f:
            f.write("four years of work")
        subprocess.run(["chown", "-R", "65534:65534", home], check=True)
        for name, location in [("a root-owned system folder", system),
                               ("another user's home", home)]:
            with self.subTest(name):
                before = snapshot(system), snapshot(home), snapshot(self.bundle)
                refused = self.install(self.archive, NEW, location=location)
                self.assertEqual(refused.returncode, 1)
                self.assertEqual(
                    refused.stdout.decode().strip(),
                    f"The installation request names {location}, not the application this "
                    f"installer belongs to ({self.bundle})")
                self.assertEqual(before, (snapshot(system), snapshot(home), snapshot(self.bundle)))

        # The newer program installed, the older release offered, downgrades asked for.
        newer_apps = os.path.join(self.root, "newer")
        os.makedirs(newer_apps, mode=0o755)
        newer, newer_executable = update_harness.install_bundle(
            SETTINGS, SETTINGS["programs"][NEW], NEW, newer_apps)
        old_feed = os.path.join(self.root, "old-feed")
        made = update_harness.publish(SETTINGS, old_feed, "notes", version=OLD)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(os.path.join(old_feed, "latest.json")) as f:
            entry = next(iter(json.load(f)["platforms"].values()))
        with open(os.path.join(old_feed, os.path.basename(entry["url"])), "rb") as f:
            old_archive = f.read()
        before = snapshot(newer)
        refused = self.install(old_archive, OLD, location=newer, signature=entry["signature"],
                               executable=newer_executable)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stdout.decode().strip(),
                         f"The update's signed version {OLD} is not newer than the running "
                         f"version {NEW}")
        self.assertEqual(snapshot(newer), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
