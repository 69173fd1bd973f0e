"""The desktop's files of Talvorin: the menu entry and the AppStream metadata
pass the desktop's validators, the per-user installer puts a bundle where the
menu finds it and takes it away again, and `cmake --install` lays out the
same files for packagers. Needs no display."""

import configparser
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DESKTOP_DIR = os.path.join(SOURCE_DIR, "support", "desktop")
LAY_OUT_BUNDLE = os.path.join(SOURCE_DIR, "tools", "release", "lay-out-bundle")
BUILD_DIR = os.environ["TALVORIN_BUILD_DIR"]
VERSION = os.environ["TALVORIN_VERSION"]
APP_ID = "com.talvorin.desktop"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]


def entry_keys(path):
    parser = configparser.RawConfigParser(interpolation=None, strict=True)
    parser.optionxform = str
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return parser["Desktop Entry"]


def validate_entry(test, path):
    result = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
    test.assertEqual(result.returncode, 0, result.stdout + result.stderr)
    test.assertEqual(result.stdout.strip(), "", "the entry validates without hints")


def files_under(root):
    found = []
    for folder, folders, files in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, name), root) for name in files + folders]
    return sorted(found)


class DesktopFiles(unittest.TestCase):
    def test_the_menu_entry_validates_and_names_the_window_class(self):
        path = os.path.join(DESKTOP_DIR, f"{APP_ID}.desktop")
        validate_entry(self, path)
        keys = entry_keys(path)
        self.assertEqual(keys["Name"], "泊舟狸 · Talvorin")
        self.assertEqual(keys["Name[en]"], "Talvorin")
        self.assertEqual(keys["Icon"], APP_ID)
        # GTK names the window's class after the program name, which the
        # program sets to its application id.
        self.assertEqual(keys["StartupWMClass"], APP_ID)

    def test_the_metainfo_validates_and_lists_this_version_as_the_newest_release(self):
        path = os.path.join(DESKTOP_DIR, f"{APP_ID}.metainfo.xml")
        result = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", path],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        component = ElementTree.parse(path).getroot()
        self.assertEqual(component.findtext("id"), APP_ID)
        self.assertEqual(component.findtext("launchable"), f"{APP_ID}.desktop")
        self.assertIsNotNone(component.find("screenshots/screenshot/image"))
        releases = [release.get("version") for release in component.findall("releases/release")]
        self.assertEqual(releases[0], VERSION,
                         "the newest release of the metadata is the version being built")

    def test_every_icon_size_is_a_png_of_its_size(self):
        for size in ICON_SIZES:
            with self.subTest(size=size):
                path = os.path.join(DESKTOP_DIR, "icons", "hicolor", f"{size}x{size}", "apps",
                                    f"{APP_ID}.png")
                with open(path, "rb") as f:
                    header = f.read(24)
                self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
                width = int.from_bytes(header[16:20], "big")
                height = int.from_bytes(header[20:24], "big")
                self.assertEqual((width, height), (size, size))


class PerUserInstall(unittest.TestCase):
    """install.sh from a bundle, in a home whose path holds the characters a
    desktop entry's Exec key must quote. The bundle's program is a small
    script that records how it was started (and exits with STANDIN_STATUS),
    so that the entry is launched through GLib exactly as a menu launches it.
    It passes the start-up check, and removes the saved sign-in unless
    STANDIN_KEYRING_DOWN gives the reason it cannot."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="talvorin-install-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.home = os.path.join(self.root, 'a "home" with $pace, `tick` and \\')
        os.makedirs(self.home)
        self.data = os.path.join(self.home, ".local", "share")
        self.record = os.path.join(self.root, "started")
        self.forgotten = os.path.join(self.root, "forgotten")
        program = os.path.join(self.root, "talvorin")
        with open(program, "w") as f:
            f.write("#!/bin/sh\n"
                    'case "$1" in\n'
                    "  --check-runtime) exit 0 ;;\n"
                    f'  --forget-sign-in) echo asked >> "{self.forgotten}"\n'
                    '    [ -z "$STANDIN_KEYRING_DOWN" ] ||\n'
                    '      { echo "$STANDIN_KEYRING_DOWN" >&2; exit 1; }\n'
                    "    exit 0 ;;\n"
                    "esac\n"
                    f'printf "%s\\n" "$0" "$#" "$@" > "{self.record}"\n'
                    'exit "${STANDIN_STATUS:-0}"\n')
        os.chmod(program, 0o755)
        unpacked = os.path.join(self.root, "unpacked")
        os.makedirs(unpacked)
        self.unpacked_bundle = os.path.join(unpacked, "Talvorin.app")
        subprocess.run([LAY_OUT_BUNDLE, "--exe", program, "--version", VERSION,
                        "--out", self.unpacked_bundle], check=True)
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith("XDG_")}
        self.env["HOME"] = self.home

    def installer(self, bundle, *arguments):
        return subprocess.run(
            [os.path.join(bundle, "Contents", "Resources", "install.sh"), *arguments],
            env=self.env, capture_output=True, text=True)

    @property
    def installed_bundle(self):
        return os.path.join(self.data, "talvorin", "Talvorin.app")

    @property
    def entry(self):
        return os.path.join(self.data, "applications", f"{APP_ID}.desktop")

    def launch_entry(self):
        if os.path.exists(self.record):
            os.remove(self.record)
        subprocess.run(["gio", "launch", self.entry], env=self.env, check=True,
                       capture_output=True, timeout=30)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.record) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(self.record) as f:
            return f.read().splitlines()

    def test_install_launch_reinstall_and_uninstall(self):
        result = self.installer(self.unpacked_bundle)
        self.assertEqual(result.returncode, 0, result.stderr)
        validate_entry(self, self.entry)
        executable = os.path.join(self.installed_bundle, "Contents", "MacOS", "talvorin")
        self.assertEqual(self.launch_entry(), [executable, "0"],
                         "the menu starts the installed program, with no arguments")
        for size in ICON_SIZES:
            icon = os.path.join(self.data, "icons", "hicolor", f"{size}x{size}", "apps",
                                f"{APP_ID}.png")
            self.assertTrue(os.path.isfile(icon), icon)
            self.assertTrue(os.path.realpath(icon).startswith(self.installed_bundle + "/"))
        metainfo = os.path.join(self.data, "metainfo", f"{APP_ID}.metainfo.xml")
        self.assertTrue(os.path.isfile(metainfo))

        # Installing again replaces the bundle and leaves no staging folder.
        with open(os.path.join(self.installed_bundle, "Contents", "stale"), "w") as f:
            f.write("from the old bundle")
        result = self.installer(self.unpacked_bundle)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.installed_bundle, "Contents", "stale")))
        self.assertEqual(os.listdir(os.path.join(self.data, "talvorin")), ["Talvorin.app"])
        # Running the installed bundle's own installer keeps it in place.
        result = self.installer(self.installed_bundle)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.launch_entry(), [executable, "0"])

        user_data = os.path.join(self.data, APP_ID)
        os.makedirs(user_data)
        result = self.installer(self.installed_bundle, "--uninstall")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("data is kept", result.stdout)
        leftovers = [path for path in files_under(self.data)
                     if not path.startswith(APP_ID) and not os.path.isdir(
                         os.path.join(self.data, path))]
        self.assertEqual(leftovers, [], "only the user's data stays")
        self.assertFalse(os.path.exists(os.path.join(self.data, "talvorin")))
        self.assertTrue(os.path.isdir(user_data))

    def test_missing_fonts_and_pkexec_are_warned_about_and_it_installs_all_the_same(self):
        # A font configuration that knows no fonts.
        no_fonts = os.path.join(self.root, "no-fonts.conf")
        with open(no_fonts, "w") as f:
            f.write(f"<?xml version='1.0'?>\n<fontconfig><cachedir>{self.root}/fc</cachedir>"
                    "</fontconfig>\n")
        # /usr/bin/pkexec hidden behind a file that cannot be run, in a mount
        # namespace of the installer's own.
        without_pkexec = ["unshare", "--mount", "sh", "-c",
                          'mount --bind /dev/null /usr/bin/pkexec && exec "$0"']
        cases = [
            ("everything there", {}, [], []),
            ("no font for Chinese", {"FONTCONFIG_FILE": no_fonts}, [], ["fonts-noto-cjk"]),
            ("no pkexec", {}, without_pkexec, ["pkexec"]),
        ]
        installer = os.path.join(self.unpacked_bundle, "Contents", "Resources", "install.sh")
        for name, env, wrapper, named in cases:
            with self.subTest(name):
                if wrapper and (os.geteuid() != 0 or not os.path.exists("/usr/bin/pkexec")):
                    self.skipTest("hiding pkexec needs root and an installed pkexec")
                result = subprocess.run([*wrapper, installer], env=dict(self.env, **env),
                                        capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("appears in the applications menu", result.stdout)
                warnings = result.stderr.splitlines()
                self.assertEqual(len(warnings), len(named), warnings)
                for warning, package in zip(warnings, named):
                    self.assertTrue(warning.startswith("install.sh: warning: "), warning)
                    self.assertTrue(warning.endswith(f": sudo apt install {package}"), warning)
                self.assertTrue(os.path.isfile(self.entry))

    def test_the_launcher_passes_arguments_and_exit_status_through(self):
        self.assertEqual(self.installer(self.unpacked_bundle).returncode, 0)
        launcher = os.path.join(self.installed_bundle, "Contents", "Resources", "launch")
        executable = os.path.join(self.installed_bundle, "Contents", "MacOS", "talvorin")
        # 127 from a program that did load is its own status, not the loader's.
        cases = [([], 0), (["a b", "--flag", "", "%u"], 0), (["x"], 3), ([], 127)]
        for arguments, status in cases:
            with self.subTest(arguments=arguments, status=status):
                env = dict(self.env, STANDIN_STATUS=str(status))
                started = subprocess.run([launcher, *arguments], env=env, capture_output=True,
                                         text=True)
                self.assertEqual(started.returncode, status)
                self.assertEqual(started.stderr, "")
                with open(self.record) as f:
                    self.assertEqual(f.read().splitlines(),
                                     [executable, str(len(arguments)), *arguments])

    def make_purgeable(self):
        self.assertEqual(self.installer(self.unpacked_bundle).returncode, 0)
        self.user_data = [os.path.join(self.data, APP_ID, "storage"),
                          os.path.join(self.home, ".cache", APP_ID)]
        for folder in self.user_data:
            os.makedirs(folder)

    def forget_requests(self):
        if not os.path.exists(self.forgotten):
            return 0
        with open(self.forgotten) as f:
            return len(f.read().splitlines())

    def test_purge_removes_the_saved_sign_in_and_the_users_data_too(self):
        self.make_purgeable()
        result = self.installer(self.installed_bundle, "--uninstall", "--purge")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Its data and the saved sign-in are removed too.", result.stdout)
        self.assertEqual(self.forget_requests(), 1, "the program was asked to forget the sign-in")
        for folder in self.user_data:
            self.assertFalse(os.path.exists(folder), folder)
        self.assertFalse(os.path.exists(os.path.join(self.data, "talvorin")))

    def test_purge_that_cannot_reach_the_keyring_says_so_and_removes_nothing(self):
        self.make_purgeable()
        before = files_under(self.data)
        self.env["STANDIN_KEYRING_DOWN"] = "Cannot autolaunch D-Bus without X11 $DISPLAY"
        result = self.installer(self.installed_bundle, "--uninstall", "--purge")
        self.assertEqual(result.returncode, 1)
        self.assertIn("the saved sign-in could not be removed: "
                      "Cannot autolaunch D-Bus without X11 $DISPLAY", result.stderr)
        self.assertIn("Nothing is uninstalled.", result.stderr)
        self.assertNotIn("removed too", result.stdout)
        self.assertEqual(files_under(self.data), before, "everything is still there")
        for folder in self.user_data:
            self.assertTrue(os.path.isdir(folder), folder)

    def test_bad_arguments_and_a_broken_bundle_are_refused_with_a_reason(self):
        cases = [
            (["--frobnicate"], "unknown argument '--frobnicate'"),
            (["--purge"], "--purge goes with --uninstall"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = self.installer(self.unpacked_bundle, *arguments)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
        self.env["XDG_DATA_HOME"] = os.path.join(self.root, "100% data")
        result = self.installer(self.unpacked_bundle)
        self.assertEqual(result.returncode, 1)
        self.assertIn("a menu entry cannot start a program whose path contains '%'", result.stderr)
        del self.env["XDG_DATA_HOME"]
        info = os.path.join(self.unpacked_bundle, "Contents", "Info.plist")
        os.rename(info, info + ".aside")
        result = self.installer(self.unpacked_bundle)
        self.assertEqual(result.returncode, 1)
        self.assertIn("is not a Talvorin bundle", result.stderr)
        self.assertFalse(os.path.exists(self.data), "nothing is written for a broken bundle")
        os.rename(info + ".aside", info)

        program = os.path.join(self.unpacked_bundle, "Contents", "MacOS", "talvorin")
        with open(program, "w") as f:
            f.write('#!/bin/sh\necho "the interface compiled into this program cannot be read" >&2\n'
                    "exit 1\n")
        result = self.installer(self.unpacked_bundle)
        self.assertEqual(result.returncode, 1)
        self.assertIn("the program failed its start-up check", result.stderr)
        self.assertIn("exited with status 1): the interface compiled into this program cannot be "
                      "read", result.stderr)
        self.assertEqual(files_under(self.data), [], "nothing is left of a refused installation")


class PackagerInstall(unittest.TestCase):
    def test_cmake_install_lays_out_the_bundle_command_entry_icons_and_metainfo(self):
        prefix = tempfile.mkdtemp(prefix="talvorin-prefix-")
        self.addCleanup(shutil.rmtree, prefix, ignore_errors=True)
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True,
                       capture_output=True)
        bundle = os.path.join(prefix, "lib", "talvorin", "Talvorin.app")
        executable = os.path.join(bundle, "Contents", "MacOS", "talvorin")
        self.assertTrue(os.access(executable, os.X_OK))
        with open(os.path.join(bundle, "Contents", "Info.plist")) as f:
            self.assertIn(f"<string>{VERSION}</string>", f.read())
        command = os.path.join(prefix, "bin", "talvorin")
        self.assertTrue(os.path.islink(command))
        self.assertFalse(os.path.isabs(os.readlink(command)), "the link survives a DESTDIR")
        # Through the launcher, which says why where the seller looks when the
        # program cannot start.
        self.assertEqual(os.path.realpath(command),
                         os.path.realpath(os.path.join(bundle, "Contents", "Resources", "launch")))
        checked = subprocess.run([command, "--check-runtime"], capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        entry = os.path.join(prefix, "share", "applications", f"{APP_ID}.desktop")
        validate_entry(self, entry)
        self.assertEqual(entry_keys(entry)["Exec"], "talvorin")
        for size in ICON_SIZES:
            self.assertTrue(os.path.isfile(os.path.join(
                prefix, "share", "icons", "hicolor", f"{size}x{size}", "apps", f"{APP_ID}.png")))
        self.assertTrue(os.path.isfile(os.path.join(
            prefix, "share", "icons", "hicolor", "scalable", "apps", f"{APP_ID}.svg")))
        self.assertTrue(os.path.isfile(os.path.join(
            prefix, "share", "metainfo", f"{APP_ID}.metainfo.xml")))
        self.assertTrue(os.path.isfile(os.path.join(bundle, "Contents", "Resources", "install.sh")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
