"""The Debian package that make-deb makes of a built tree: its control fields,
the files of `cmake --install` with the command linked into the bundle, a
stripped program whose debug information lies beside the package and belongs
to it, lintian's verdict, and the unpacked program's start-up check. A bundle
that carries libraries of its own keeps their packages out of Depends and
loads them from itself. Nothing is installed on this system: the package is
only unpacked."""

import base64
import configparser
import json
import os
import posixpath
import re
import shutil
import subprocess
import tempfile
import unittest
import zlib

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RELEASE_TOOLS = os.path.join(SOURCE_DIR, "tools", "release")
MAKE_DEB = os.path.join(RELEASE_TOOLS, "make-deb")
BUILD_DIR = os.environ["TALVORIN_BUILD_DIR"]
PROGRAM = os.environ["TALVORIN_PROGRAM"]
VERSION = os.environ["TALVORIN_VERSION"]
APP_ID = "com.talvorin.desktop"
MAINTAINER = "Packaging Test <packaging-test@example.org>"
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                      check=True).stdout.strip()
NO_LINTIAN = "lintian is not installed (tools/setup.sh installs it)"


def make_deb(build_dir, out, *arguments):
    return subprocess.run([MAKE_DEB, "--build-dir", build_dir, "--version", VERSION,
                           "--out", out, *arguments], capture_output=True, text=True)


def built_package(build_dir, out, *arguments):
    """Makes the package and returns its path and its tree unpacked beside it."""
    result = make_deb(build_dir, out, *arguments)
    if result.returncode != 0:
        raise AssertionError(f"make-deb failed:\n{result.stderr}")
    deb = result.stdout.strip()
    unpacked = os.path.join(out, "unpacked")
    subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
    return deb, unpacked


def control_fields(deb):
    text = subprocess.run(["dpkg-deb", "--field", deb], capture_output=True, text=True,
                          check=True).stdout
    fields, name = {}, None
    for line in text.splitlines():
        if line.startswith((" ", "\t")):
            fields[name] += "\n" + line
        else:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def package_names(relations):
    """The package names of a Depends or Recommends value, alternatives included."""
    names = set()
    for relation in relations.split(","):
        for alternative in relation.split("|"):
            names.add(alternative.split("(")[0].strip())
    return names


def package_contents(deb):
    """{path: (mode, link target or None)} of the package's files."""
    listing = subprocess.run(["dpkg-deb", "--contents", deb], capture_output=True, text=True,
                             check=True).stdout
    files = {}
    for line in listing.splitlines():
        mode, _, _, _, _, name = line.split(None, 5)
        name, _, target = name.partition(" -> ")
        files[posixpath.normpath(name.removeprefix("./")).rstrip("/")] = (mode, target or None)
    return files


def bundle_executable(files):
    """The program beside the launcher that usr/bin/talvorin, the menu
    entry's command, points to."""
    mode, target = files["usr/bin/talvorin"]
    assert mode.startswith("l") and target and not target.startswith("/"), \
        f"usr/bin/talvorin is a relative link: {mode} {target}"
    launcher = posixpath.normpath(posixpath.join("usr/bin", target))
    assert launcher.endswith("/Contents/Resources/launch"), \
        f"usr/bin/talvorin leads to the launcher, not to {launcher}"
    return posixpath.join(posixpath.dirname(posixpath.dirname(launcher)), "MacOS", "talvorin")


def section_names(path):
    headers = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True,
                             check=True).stdout
    return {word for line in headers.splitlines() if "]" in line
            for word in line.split("]", 1)[1].split()[:1]}


def lintian_errors(deb):
    result = subprocess.run(["lintian", "--fail-on", "error", deb], capture_output=True,
                            text=True)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E: ")]
    return result.returncode, errors, result.stdout + result.stderr


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="talvorin-deb-")
        cls.addClassCleanup(shutil.rmtree, cls.out, ignore_errors=True)
        cls.deb, cls.unpacked = built_package(BUILD_DIR, cls.out, "--maintainer", MAINTAINER)
        cls.fields = control_fields(cls.deb)
        cls.files = package_contents(cls.deb)

    def test_control_fields_name_the_libraries_to_install_and_the_recommended_extras(self):
        self.assertEqual(os.path.basename(self.deb), f"talvorin_{VERSION}_{ARCH}.deb")
        for field, value in [("Package", "talvorin"), ("Version", VERSION),
                             ("Architecture", ARCH), ("Maintainer", MAINTAINER),
                             ("Priority", "optional")]:
            with self.subTest(field=field):
                self.assertEqual(self.fields.get(field), value)
        depends = package_names(self.fields["Depends"])
        self.assertLessEqual({"libwebkit2gtk-4.1-0", "libgtk-3-0", "libc6"}, depends)
        recommends = package_names(self.fields["Recommends"])
        self.assertLessEqual({"fonts-noto-cjk", "gnome-keyring", "pkexec"}, recommends)
        self.assertTrue(self.fields["Description"].split("\n")[0].strip(), "a synopsis")

        # Installed-Size is in KiB; each file or folder may round up to a block.
        entries = [os.path.join(folder, name) for folder, folders, names in os.walk(self.unpacked)
                   for name in folders + names]
        sizes = sum(os.lstat(entry).st_size for entry in entries if not os.path.isdir(entry))
        installed = int(self.fields["Installed-Size"]) * 1024
        self.assertGreaterEqual(installed, sizes)
        self.assertLessEqual(installed, sizes + 4096 * len(entries))

    def test_it_holds_the_files_of_cmake_install_with_the_command_linked_into_the_bundle(self):
        executable = bundle_executable(self.files)
        self.assertTrue(executable.startswith("usr/lib/"), executable)
        self.assertTrue(executable.endswith("/talvorin/Talvorin.app/Contents/MacOS/talvorin"),
                        executable)
        contents = posixpath.dirname(posixpath.dirname(executable))
        for path in [executable, f"{contents}/Info.plist",
                     f"usr/share/applications/{APP_ID}.desktop",
                     f"usr/share/metainfo/{APP_ID}.metainfo.xml",
                     f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
                     f"usr/share/icons/hicolor/256x256/apps/{APP_ID}.png",
                     "usr/share/doc/talvorin/copyright", "usr/share/doc/talvorin/changelog.gz"]:
            with self.subTest(path=path):
                self.assertIn(path, self.files)
                self.assertTrue(self.files[path][0].startswith("-"), self.files[path])
        self.assertEqual(self.files[executable][0], "-rwxr-xr-x")
        # The program reads this to take its updates as packages, through the
        # system's package installer, instead of replacing its own files.
        with open(os.path.join(self.unpacked, contents, "Resources", "package-format"),
                  encoding="utf-8") as f:
            self.assertEqual(f.read(), "deb\n")

    def test_the_program_is_stripped_and_the_debug_file_beside_the_package_is_its_own(self):
        executable = os.path.join(self.unpacked, bundle_executable(self.files))
        sections = section_names(executable)
        self.assertFalse({".debug_info", ".symtab"} & sections, sorted(sections))

        # .gnu_debuglink: the debug file's name, padding to 4 bytes, its CRC-32.
        link = os.path.join(self.out, "debuglink")
        subprocess.run(["objcopy", f"--dump-section=.gnu_debuglink={link}", executable,
                        os.devnull], check=True)
        with open(link, "rb") as f:
            raw = f.read()
        name = raw[:raw.index(b"\0")].decode()
        self.assertEqual(name, f"talvorin_{VERSION}_{ARCH}.debug")
        debug_file = os.path.join(os.path.dirname(self.deb), name)
        with open(debug_file, "rb") as f:
            self.assertEqual(zlib.crc32(f.read()), int.from_bytes(raw[-4:], "little"),
                             "the debug link's checksum is the debug file's")
        kept = section_names(debug_file)
        for section in sorted({".symtab", ".debug_info"} & section_names(PROGRAM)):
            with self.subTest(section=section):
                self.assertIn(section, kept, "what the build had, the debug file keeps")

    @unittest.skipUnless(shutil.which("lintian"), NO_LINTIAN)
    def test_lintian_finds_no_errors(self):
        status, errors, output = lintian_errors(self.deb)
        self.assertEqual(errors, [], output)
        self.assertEqual(status, 0, output)

    def test_the_menu_entrys_command_starts_the_unpacked_program(self):
        parser = configparser.RawConfigParser(interpolation=None, strict=True)
        parser.optionxform = str
        with open(os.path.join(self.unpacked, "usr", "share", "applications",
                               f"{APP_ID}.desktop"), encoding="utf-8") as f:
            parser.read_file(f)
        command = parser["Desktop Entry"]["Exec"].split()[0]
        self.assertEqual(command, "talvorin", "the entry finds the program on the PATH")
        checked = subprocess.run([os.path.join(self.unpacked, "usr", "bin", command),
                                  "--check-runtime"], capture_output=True, text=True, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stderr)


class ReleaseFeed(unittest.TestCase):
    """make-release offers the package beside the archive, signed the same way."""

    def test_the_package_is_offered_under_its_own_platform_key_and_signed_for_its_version(self):
        with tempfile.TemporaryDirectory() as work:
            key, pub, out = (os.path.join(work, name) for name in ("k.key", "k.pub", "out"))
            subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", key], check=True,
                           capture_output=True)
            made = subprocess.run([os.path.join(RELEASE_TOOLS, "make-release"), "--exe", PROGRAM,
                                   "--deb-from", BUILD_DIR, "--version", VERSION,
                                   "--secret-key", key, "--out", out,
                                   "--base-url", "https://releases.example/dl/"],
                                  capture_output=True, text=True)
            self.assertEqual(made.returncode, 0, made.stderr)
            with open(os.path.join(out, "latest.json"), encoding="utf-8") as f:
                platforms = json.load(f)["platforms"]
            machine = os.uname().machine
            self.assertEqual(sorted(platforms), sorted(
                [f"linux-{machine}", f"linux-{machine}-app", f"linux-{machine}-deb"]))
            entry = platforms[f"linux-{machine}-deb"]
            name = f"talvorin_{VERSION}_{ARCH}.deb"
            self.assertEqual(entry["url"], f"https://releases.example/dl/{name}")
            package = os.path.join(out, name)
            self.assertEqual(control_fields(package)["Version"], VERSION)

            signature = os.path.join(work, "package.minisig")
            with open(signature, "wb") as f:
                f.write(base64.b64decode(entry["signature"]))
            verified = subprocess.run(["minisign", "-V", "-p", pub, "-m", package,
                                       "-x", signature], capture_output=True, text=True)
            self.assertEqual(verified.returncode, 0, verified.stderr)
            # What the program checks before it installs anything.
            self.assertRegex(verified.stdout,
                             rf"Trusted comment: timestamp:\d+ file:{re.escape(name)} "
                             rf"version:{re.escape(VERSION)}\n")

    def test_a_package_needs_a_build_to_be_made_from(self):
        result = subprocess.run([os.path.join(RELEASE_TOOLS, "make-release"), "--exe", PROGRAM,
                                 "--deb", "--version", VERSION, "--secret-key", "/nonexistent",
                                 "--out", "/nonexistent", "--base-url", "https://x/"],
                                capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("--deb needs --build", result.stderr)


class Refusals(unittest.TestCase):
    def test_a_wrong_version_maintainer_or_build_is_refused_and_nothing_is_left(self):
        cases = [
            (["--version", "9.9.9"], f"is version '{VERSION}', not 9.9.9"),
            (["--version", f"{VERSION}-rc.1"], "not a version"),
            (["--maintainer", "Packaging Test"], "'Name <mail>'"),
            (["--build-dir", os.path.join(SOURCE_DIR, "tools")], "not a configured build folder"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments), tempfile.TemporaryDirectory() as out:
                # The later of a repeated option counts.
                result = make_deb(BUILD_DIR, out, *arguments)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(message, result.stderr)
                self.assertTrue(result.stderr.rstrip().splitlines()[-1].startswith("make-deb: "),
                                result.stderr)
                self.assertEqual(os.listdir(out), [], "nothing is left in --out")


class BundledLibraries(unittest.TestCase):
    """A bundle that carries libraries, as bundle-libraries lays them out, in a
    build folder whose install step puts it where the project's does."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="talvorin-deb-bundled-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        bundle = os.path.join(cls.root, "bundle", "Talvorin.app")
        subprocess.run([os.path.join(RELEASE_TOOLS, "lay-out-bundle"), "--exe", PROGRAM,
                        "--version", VERSION, "--out", bundle], check=True)
        subprocess.run([os.path.join(RELEASE_TOOLS, "bundle-libraries"), bundle], check=True)
        cls.bundled_packages = sorted(os.listdir(os.path.join(bundle, "Contents", "Resources",
                                                              "licenses")))
        cls.bundled_libraries = sorted(os.listdir(os.path.join(bundle, "Contents", "lib")))

        build = os.path.join(cls.root, "build")
        os.makedirs(build)
        open(os.path.join(build, "CMakeCache.txt"), "w").close()
        with open(os.path.join(build, "cmake_install.cmake"), "w") as f:
            f.write(f'file(INSTALL DESTINATION "${{CMAKE_INSTALL_PREFIX}}/lib/talvorin" '
                    f'TYPE DIRECTORY FILES "{bundle}" USE_SOURCE_PERMISSIONS)\n'
                    'file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")\n'
                    'file(CREATE_LINK "../lib/talvorin/Talvorin.app/Contents/Resources/launch" '
                    '"$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/talvorin" SYMBOLIC)\n')
        cls.out = os.path.join(cls.root, "out")
        cls.deb, cls.unpacked = built_package(build, cls.out)

    def test_the_bundles_libraries_stay_out_of_depends_and_load_from_the_bundle(self):
        self.assertTrue(self.bundled_libraries, "bundle-libraries put libraries in the bundle")
        depends = package_names(control_fields(self.deb)["Depends"])
        self.assertIn("libwebkit2gtk-4.1-0", depends)
        for package in self.bundled_packages:
            with self.subTest(package=package):
                self.assertNotIn(package, depends)

        files = package_contents(self.deb)
        lib = posixpath.join(posixpath.dirname(posixpath.dirname(bundle_executable(files))),
                             "lib")
        for library in self.bundled_libraries:
            with self.subTest(library=library):
                self.assertIn(f"{lib}/{library}", files)
        with open(os.path.join(self.unpacked, "usr", "share", "doc", "talvorin", "copyright"),
                  encoding="utf-8") as f:
            self.assertIn(f"Files: {lib}/*", f.read().splitlines())

        # The loader takes them from the bundle (the command, as the menu
        # starts it, goes through the launcher, a shell script, to this program).
        command = os.path.join(self.unpacked, "usr", "bin", "talvorin")
        program = os.path.join(self.unpacked, bundle_executable(files))
        loaded = subprocess.run([program], env={**os.environ, "LD_TRACE_LOADED_OBJECTS": "1"},
                                capture_output=True, text=True, check=True).stdout
        paths = {line.split()[0]: line.split()[2] for line in loaded.splitlines()
                 if " => " in line}
        for library in self.bundled_libraries:
            with self.subTest(loaded=library):
                self.assertTrue(os.path.samefile(paths[library],
                                                 os.path.join(self.unpacked, lib, library)),
                                paths[library])
        checked = subprocess.run([command, "--check-runtime"], capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stderr)

    @unittest.skipUnless(shutil.which("lintian"), NO_LINTIAN)
    def test_lintian_finds_no_errors(self):
        status, errors, output = lintian_errors(self.deb)
        self.assertEqual(errors, [], output)
        self.assertEqual(status, 0, output)


if __name__ == "__main__":
    unittest.main()
