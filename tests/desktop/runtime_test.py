"""The release archive of the real program, for a desktop that may lack some of
what it needs: make-release packs the program stripped, with its debug
information beside the archive and the libraries a stock desktop lacks inside
the bundle; install.sh refuses a program that cannot start and names the
packages to install, leaving the previous installation as it was; started
from the menu, a program that cannot start says why in a notification; and
--purge removes the saved sign-in through the program itself. Needs no
display."""

import hashlib
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "window_e2e"))
import harness  # noqa: E402
from harness import PrivateDesktop, read_line_with_timeout, stop_process_group  # noqa: E402

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAKE_RELEASE = os.path.join(SOURCE_DIR, "tools", "release", "make-release")
NOTIFICATION_RECORDER = os.path.join(SOURCE_DIR, "tests", "window_e2e",
                                     "notification_recorder.py")
SYSTEM_PYTHON = "/usr/bin/python3"  # the one with the D-Bus and GLib bindings
PROGRAM = os.environ["TALVORIN_PROGRAM"]
VERSION = os.environ["TALVORIN_VERSION"]
APP_ID = "com.talvorin.desktop"
# What a stock Debian desktop lacks, by soname and Debian package.
BUNDLED = {"libisal.so.2": "libisal2", "libplist-2.0.so.3": "libplist3"}


def section_names(path):
    listing = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True,
                             check=True).stdout
    return {field for line in listing.splitlines() for field in line.split()
            if field.startswith(".")}


def loaded_libraries(program):
    """soname -> the path the loader takes it from (None when it is missing)."""
    listing = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    found = {}
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[1] == "=>":
            found[fields[0]] = None if fields[2] == "not" else fields[2]
    return found


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def files_under(root):
    found = []
    for folder, folders, files in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, name), root) for name in files + folders]
    return sorted(found)


class ReleaseArchive:
    """One release of the real program, made and unpacked once for all tests."""
    root = out = unpacked = None

    @classmethod
    def make(cls):
        if cls.root:
            return
        cls.root = tempfile.mkdtemp(prefix="talvorin-release-")
        keys = os.path.join(cls.root, "keys")
        os.makedirs(keys)
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(keys, "pub"),
                        "-s", os.path.join(keys, "sec")], check=True, capture_output=True)
        cls.out = os.path.join(cls.root, "release")
        subprocess.run([MAKE_RELEASE, "--exe", PROGRAM, "--version", VERSION,
                        "--secret-key", os.path.join(keys, "sec"), "--out", cls.out,
                        "--base-url", "https://releases.example/talvorin"],
                       check=True, capture_output=True)
        archive = os.path.join(cls.out, f"Talvorin_{VERSION}_{platform.machine()}.app.tar.gz")
        unpacked = os.path.join(cls.root, "unpacked")
        os.makedirs(unpacked)
        subprocess.run(["tar", "-xzf", archive, "-C", unpacked], check=True)
        cls.unpacked = os.path.join(unpacked, "Talvorin.app")

    @classmethod
    def remove(cls):
        if cls.root:
            shutil.rmtree(cls.root, ignore_errors=True)
        cls.root = None


def tearDownModule():
    ReleaseArchive.remove()


class PackedProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ReleaseArchive.make()
        cls.bundle = ReleaseArchive.unpacked
        cls.program = os.path.join(cls.bundle, "Contents", "MacOS", "talvorin")

    def test_the_program_is_stripped_and_names_the_debug_file_beside_the_archive(self):
        sections = section_names(self.program)
        self.assertFalse({".debug_info", ".symtab"} & sections, sections)
        self.assertIn(".gnu_debuglink", sections)
        link = subprocess.run(["objcopy", "--dump-section", ".gnu_debuglink=/dev/stdout",
                               self.program, "/dev/null"], capture_output=True, check=True).stdout
        name = link[:link.index(b"\0")].decode()
        self.assertEqual(name, f"Talvorin_{VERSION}_{platform.machine()}.debug")
        debug_file = os.path.join(ReleaseArchive.out, name)
        self.assertTrue({".debug_info", ".symtab"} <= section_names(debug_file))
        # A debugger takes the file only when its CRC is the one in the link.
        with open(debug_file, "rb") as f:
            crc = zlib.crc32(f.read())
        self.assertEqual(int.from_bytes(link[-4:], "little"), crc)
        self.assertLess(os.path.getsize(self.program), os.path.getsize(PROGRAM))

    def test_the_libraries_a_stock_desktop_lacks_travel_in_the_bundle_with_their_licences(self):
        libraries = loaded_libraries(self.program)
        for soname, package in BUNDLED.items():
            with self.subTest(soname=soname):
                bundled = os.path.join(self.bundle, "Contents", "lib", soname)
                self.assertEqual(os.path.realpath(libraries[soname]), bundled)
                with open(os.path.join(self.bundle, "Contents", "Resources", "licenses",
                                       package)) as copy, \
                        open(f"/usr/share/doc/{package}/copyright") as original:
                    self.assertEqual(copy.read(), original.read())
        runpath = subprocess.run(["patchelf", "--print-rpath", self.program], capture_output=True,
                                 text=True, check=True).stdout.strip()
        self.assertEqual(runpath, "$ORIGIN/../lib")
        checked = subprocess.run([self.program, "--check-runtime"], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout), (0, ""), checked.stderr)

    def test_every_other_library_is_listed_with_its_debian_package(self):
        with open(os.path.join(self.bundle, "Contents", "Resources", "runtime-packages")) as f:
            table = dict(line.split() for line in f)
        libraries = loaded_libraries(self.program)
        self.assertEqual(set(table), set(libraries) - set(BUNDLED))
        # The platform stays the system's.
        self.assertEqual(table["libwebkit2gtk-4.1.so.0"], "libwebkit2gtk-4.1-0")
        self.assertEqual(table["libgtk-3.so.0"], "libgtk-3-0")
        self.assertEqual(table["libc.so.6"], "libc6")


    def test_make_release_takes_either_a_built_program_or_builds_one(self):
        out = os.path.join(ReleaseArchive.root, "refused")
        secret_key = os.path.join(ReleaseArchive.root, "keys", "sec")
        common = ["--version", VERSION, "--secret-key", secret_key, "--out", out,
                  "--base-url", "https://releases.example/talvorin"]
        cases = [([], "make-release: --exe or --build is required"),
                 (["--exe", PROGRAM, "--build"],
                  "make-release: --exe and --build exclude each other")]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                made = subprocess.run([MAKE_RELEASE, *arguments, *common], capture_output=True,
                                      text=True)
                self.assertEqual((made.returncode, made.stderr.strip()), (1, message))
                self.assertFalse(os.path.exists(out))


class RefusedInstall(unittest.TestCase):
    """install.sh of a copy of the real bundle whose program needs libraries
    this machine lacks, which it would have if a package provided them."""

    def setUp(self):
        ReleaseArchive.make()
        self.root = tempfile.mkdtemp(prefix="talvorin-refused-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        self.data = os.path.join(self.home, ".local", "share")
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith(("XDG_", "LC_"))}
        self.env["HOME"] = self.home
        self.env["LANG"] = "C.UTF-8"

    def install(self, bundle, env=None):
        return subprocess.run([os.path.join(bundle, "Contents", "Resources", "install.sh")],
                              env=env or self.env, capture_output=True, text=True)

    def lacking(self, name, needed, known):
        """A copy of the bundle whose program also needs `needed`, with the
        packages of `known` in its table."""
        bundle = os.path.join(self.root, name, "Talvorin.app")
        shutil.copytree(ReleaseArchive.unpacked, bundle, symlinks=True)
        program = os.path.join(bundle, "Contents", "MacOS", "talvorin")
        for soname in needed:
            subprocess.run(["patchelf", "--add-needed", soname, program], check=True)
        with open(os.path.join(bundle, "Contents", "Resources", "runtime-packages"), "a") as f:
            f.writelines(f"{soname} {package}\n" for soname, package in known.items())
        return bundle

    def test_a_program_that_cannot_start_is_refused_with_the_packages_to_install(self):
        installed = self.install(ReleaseArchive.unpacked)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        installed_program = os.path.join(self.data, "talvorin", "Talvorin.app", "Contents",
                                         "MacOS", "talvorin")
        entry = os.path.join(self.data, "applications", f"{APP_ID}.desktop")
        before = {path: file_digest(path) for path in (installed_program, entry)}
        listing_before = files_under(self.data)

        missing, extra, unknown = ("libtalvorin-missing.so.1", "libtalvorin-missing-extra.so.1",
                                   "libtalvorin-unknown.so.7")
        cases = [
            ("a library of a known package", [missing], {missing: "talvorin-missing1"},
             "sudo apt install talvorin-missing1", []),
            ("two libraries of one package and one of none", [missing, extra, unknown],
             {missing: "talvorin-missing1", extra: "talvorin-missing1"},
             "sudo apt install talvorin-missing1", [unknown]),
            ("only a library of no known package", [unknown], {}, None, [unknown]),
        ]
        for name, needed, known, apt_line, unknown_sonames in cases:
            with self.subTest(name):
                result = self.install(self.lacking(name, needed, known))
                self.assertEqual(result.returncode, 1, result.stdout)
                lines = result.stderr.splitlines()
                self.assertIn("install.sh: Talvorin cannot start here: this system lacks the "
                              f"libraries {' '.join(sorted(needed))}.", lines)
                self.assertEqual([line for line in lines if line.startswith("sudo apt")],
                                 [apt_line] if apt_line else [])
                for soname in unknown_sonames:
                    self.assertIn(f"No Debian package is known to provide {soname}; install "
                                  "the one that does.", lines)
                self.assertNotIn("applications menu", result.stdout)
                self.assertEqual({path: file_digest(path) for path in before}, before,
                                 "the installed program and its entry are as they were")
                self.assertEqual(files_under(self.data), listing_before, "no staging is left")

    def test_a_chinese_desktop_is_told_in_chinese_with_the_command_as_it_is(self):
        missing = "libtalvorin-missing.so.1"
        result = self.install(self.lacking("zh", [missing], {missing: "talvorin-missing1"}),
                              env=dict(self.env, LANG="zh_CN.UTF-8"))
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertEqual(result.stderr.splitlines(), [
            f"install.sh: 泊舟狸在这台电脑上无法启动: 系统缺少这些库: {missing}.",
            "用这条命令安装缺少的软件包:",
            "sudo apt install talvorin-missing1",
            "什么都没有安装; 装好后请再运行一次这个安装程序.",
        ])

    def test_a_first_installation_that_is_refused_writes_no_menu_entry(self):
        result = self.install(self.lacking("first", ["libtalvorin-missing.so.1"], {}))
        self.assertEqual(result.returncode, 1)
        self.assertIn("libtalvorin-missing.so.1", result.stderr)
        self.assertEqual(files_under(self.data), [])


class StartedFromTheMenu(unittest.TestCase):
    """The menu entry of an installation whose program has since lost a
    library, launched through GLib on a private session bus whose
    notification service is a recorder."""

    def setUp(self):
        ReleaseArchive.make()
        self.root = tempfile.mkdtemp(prefix="talvorin-menu-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        home = os.path.join(self.root, "home")
        os.makedirs(home)
        self.data = os.path.join(home, ".local", "share")
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith(("XDG_", "LC_"))}
        self.env["HOME"] = home
        bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(bus.stdout.close)
        self.addCleanup(stop_process_group, bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = read_line_with_timeout(bus.stdout, 20,
                                                                      "dbus-daemon")
        self.notices = os.path.join(self.root, "notices.jsonl")
        recorder = subprocess.Popen([SYSTEM_PYTHON, NOTIFICATION_RECORDER, self.notices],
                                    env=self.env, stdout=subprocess.PIPE, start_new_session=True)
        self.addCleanup(recorder.stdout.close)
        self.addCleanup(stop_process_group, recorder)
        self.assertEqual(read_line_with_timeout(recorder.stdout, 20, "the recorder"), "ready")

    def install_lacking_a_library(self):
        """Installs the archive, then takes a library from its program."""
        installer = os.path.join(ReleaseArchive.unpacked, "Contents", "Resources", "install.sh")
        installed = subprocess.run([installer], env=self.env, capture_output=True, text=True)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        bundle = os.path.join(self.data, "talvorin", "Talvorin.app")
        subprocess.run(["patchelf", "--add-needed", "libtalvorin-missing.so.1",
                        os.path.join(bundle, "Contents", "MacOS", "talvorin")], check=True)
        return bundle

    def the_notice(self):
        deadline = time.monotonic() + 20
        while not os.path.exists(self.notices) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(self.notices, encoding="utf-8") as f:
            notices = [json.loads(line) for line in f]
        self.assertEqual(len(notices), 1, notices)
        return notices[0]

    def launch_from_menu(self, env):
        subprocess.run(["gio", "launch", os.path.join(self.data, "applications",
                                                      f"{APP_ID}.desktop")],
                       env=env, check=True, capture_output=True, timeout=30)

    def test_a_program_that_cannot_start_says_why_in_a_notification(self):
        bundle = self.install_lacking_a_library()
        self.launch_from_menu(dict(self.env, LANG="C.UTF-8"))
        notice = self.the_notice()
        self.assertEqual(notice["summary"], "Talvorin cannot start")
        self.assertTrue(notice["body"].startswith(
            "error while loading shared libraries: libtalvorin-missing.so.1: cannot open shared "
            "object file"), notice["body"])
        self.assertIn(os.path.join(bundle, "Contents", "Resources", "install.sh"), notice["body"])

    def test_the_notice_is_in_chinese_on_a_chinese_desktop(self):
        bundle = self.install_lacking_a_library()
        self.launch_from_menu(dict(self.env, LANG="zh_CN.UTF-8"))
        notice = self.the_notice()
        self.assertEqual(notice["summary"], "泊舟狸无法启动")
        lines = notice["body"].split("\n")
        self.assertEqual(lines[0], "这台电脑缺少它需要的库: libtalvorin-missing.so.1.")
        self.assertEqual(lines[1], f"再运行一次 {bundle}/Contents/Resources/install.sh, "
                                   "它会列出要安装的软件包.")
        # The loader's own words stay beneath, for whoever helps.
        self.assertTrue(lines[2].startswith("error while loading shared libraries: "
                                            "libtalvorin-missing.so.1"), lines)

    def test_a_package_managers_install_names_the_command_that_repairs_it(self):
        # The Debian package's command is a link to the launcher; the package
        # manager that owns the program is a stand-in that claims it.
        bundle = self.install_lacking_a_library()
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir)
        os.symlink(os.path.join(bundle, "Contents", "Resources", "launch"),
                   os.path.join(bin_dir, "talvorin"))
        with open(os.path.join(bin_dir, "dpkg-query"), "w") as stand_in:
            stand_in.write("#!/bin/sh\n[ \"$1\" = -S ] && echo \"talvorin: $2\"\n")
        os.chmod(os.path.join(bin_dir, "dpkg-query"), 0o755)
        env = dict(self.env, LANG="C.UTF-8", PATH=bin_dir + os.pathsep + self.env["PATH"])
        started = subprocess.run(["talvorin"], env=env, capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(started.returncode, 127, started.stderr)
        notice = self.the_notice()
        self.assertEqual(notice["summary"], "Talvorin cannot start")
        self.assertIn("libtalvorin-missing.so.1", notice["body"])
        self.assertIn("To repair it: sudo apt install --reinstall talvorin", notice["body"])


class Purge(unittest.TestCase):
    """--uninstall --purge of the real program's installation, with the
    sign-in saved in a private keyring, and without a keyring to reach."""

    def setUp(self):
        ReleaseArchive.make()
        self.root = tempfile.mkdtemp(prefix="talvorin-purge-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.desktop = PrivateDesktop(self.root)
        self.desktop.__enter__()
        self.addCleanup(self.desktop.__exit__, None, None, None)
        self.env = harness.in_locale(self.desktop.env, "C.UTF-8")
        installer = os.path.join(ReleaseArchive.unpacked, "Contents", "Resources", "install.sh")
        installed = subprocess.run([installer], env=self.env, capture_output=True, text=True)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.uninstaller = os.path.join(self.desktop.data, "talvorin", "Talvorin.app", "Contents",
                                        "Resources", "install.sh")
        self.user_data = os.path.join(self.desktop.data, APP_ID)
        os.makedirs(self.user_data)
        subprocess.run(["secret-tool", "store", "--label", "Talvorin sign-in",
                        "xdg:schema", f"{APP_ID}.Token", "service", "talvorin-auth"],
                       input="a-saved-token", env=self.env, check=True, text=True, timeout=30)
        self.assertEqual(len(self.desktop.secret_items(service="talvorin-auth")), 1)

    def test_purge_removes_the_saved_sign_in_from_the_keyring(self):
        result = subprocess.run([self.uninstaller, "--uninstall", "--purge"], env=self.env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Its data and the saved sign-in are removed too.", result.stdout)
        self.assertEqual(self.desktop.secret_items(service="talvorin-auth"), [])
        self.assertFalse(os.path.exists(self.user_data))

    def test_purge_without_a_keyring_to_reach_says_so_and_removes_nothing(self):
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS="disabled:")
        result = subprocess.run([self.uninstaller, "--uninstall", "--purge"], env=env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("install.sh: the saved sign-in could not be removed: ", result.stderr)
        self.assertTrue(os.path.isfile(self.uninstaller))
        self.assertTrue(os.path.isdir(self.user_data))
        self.assertEqual(len(self.desktop.secret_items(service="talvorin-auth")), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
