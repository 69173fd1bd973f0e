/*
 * Feeds archives to unpack_bundle and inspects what ends up on disk. Some are trees packed by
 * command-line tar programs; others are entries written as Python expressions, which python_tar
 * turns into gzip bytes, so that paths and types no ordinary tree would hold can be tried. Several
 * tests are tables whose rows each unpack into a directory of their own or a freshly emptied one,
 * then compare contents, modes, links, counts or the error message. The target is given as a path,
 * or as an open directory descriptor where caps, an owner or a mode mask are passed along.
 */
#include "update/unpack.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/update_install/fixtures.hpp"

namespace talvorin::update {
namespace {

using namespace testing;

// Builds a gzip-compressed archive with Python's tarfile from entry
// definitions; each row is a Python expression making one TarInfo plus data.
std::vector<std::uint8_t> python_tar(const fs::path& dir, const std::string& entries,
                                     const std::string& format = "PAX_FORMAT") {
  // The file name is fixed, so a second call with the same directory overwrites the first archive.
  // Callers work on the returned bytes, not on the file.
  const fs::path out = dir / "made-by-python.tar.gz";
  // The entries text is spliced into a Python list literal, so it must be comma-separated
  // entry(...) calls. Each yields a (TarInfo, data) pair; for anything but a regular file the size
  // is 0 and the data None, so only a header is written.
  python(R"(
import io, tarfile
def entry(name, kind=tarfile.REGTYPE, data=b'', mode=0o644, link='', mtime=1600000000):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.linkname, info.mtime = kind, mode, link, mtime
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return info, io.BytesIO(data) if kind == tarfile.REGTYPE else None
with tarfile.open(')" +
         out.string() + R"(', 'w:gz', format=tarfile.)" + format + R"() as tar:
    for info, data in [)" +
         entries + R"(]:
        tar.addfile(info, data)
)");
  return read_bytes(out);
}

// Uses lstat, so a symbolic link reports its own mode, not its target's. The mask 07777 keeps the
// set-id and sticky bits, which lets a comparison with 0755 also prove that a set-id bit is gone.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

time_t mtime_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

// A bundle tree with a PAX-length name, a symbolic link, a set-id file and a
// read-only directory holding a file.
void make_rich_tree(const fs::path& top) {
  make_bundle(top, "2.0.0");
  // The directory's own entry ends in a 120-character component, which the 100-byte name field of
  // a ustar header cannot hold. Tar programs have to fall back on a GNU or PAX extension for it,
  // so both ways of storing long names get read.
  const std::string long_name(120, 'n');
  write_text(top / "Contents/Resources" / long_name / "deep.txt", "deep");
  fs::create_directory_symlink("Resources", top / "Contents/Current");
  // Content first, mode second: on Linux a write by an unprivileged user clears the set-id bit, so
  // the other order could lose what the test is about.
  write_text(top / "Contents/MacOS/helper", "helper");
  ::chmod((top / "Contents/MacOS/helper").c_str(), 04755);
  // The file has to exist before the directory turns 0555, because without root nothing can be
  // created in it afterwards. The unpacker faces the same problem when it restores this directory.
  write_text(top / "Contents/Locked/inside.txt", "locked");
  ::chmod((top / "Contents/Locked").c_str(), 0555);
  // A fixed time far in the past cannot be mistaken for the moment of unpacking, so a match shows
  // that the archived time was restored.
  const timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
  ::utimensat(AT_FDCWD, (top / "Contents/Resources/version.txt").c_str(), times, 0);
}

// The counterpart of make_rich_tree: root stands for the bundle directory itself, so the paths
// here begin at Contents. It expects the tree as built, apart from the set-id bit.
void expect_rich_tree(const fs::path& root) {
  EXPECT_EQ(read_text(root / "Contents/Resources/version.txt"), "2.0.0");
  EXPECT_EQ(read_text(root / "Contents/Resources" / std::string(120, 'n') / "deep.txt"), "deep");
  EXPECT_TRUE(fs::is_symlink(root / "Contents/Current"));
  EXPECT_EQ(fs::read_symlink(root / "Contents/Current"), "Resources");
  EXPECT_EQ(mode_of(root / "Contents/MacOS/talvorin"), 0755u);
  EXPECT_EQ(mode_of(root / "Contents/MacOS/helper"), 0755u) << "set-id bit must be dropped";
  EXPECT_EQ(mode_of(root / "Contents/Locked"), 0555u);
  EXPECT_EQ(read_text(root / "Contents/Locked/inside.txt"), "locked");
  EXPECT_EQ(mtime_of(root / "Contents/Resources/version.txt"), 1500000000);
  EXPECT_FALSE(fs::exists(root / "Talvorin.app")) << "the first component is dropped";
}

TEST(unpack_bundle, archives_of_every_tar_program_and_format_unpack_alike) {
  struct Case {
    const char* name;
    std::string command;  // run in the tree's parent; packs Other.app into out.tar.gz
  };
  const std::vector<Case> cases = {
      {"GNU tar, gnu format", "tar --format=gnu -czf out.tar.gz Other.app"},
      {"GNU tar, pax format", "tar --format=pax -czf out.tar.gz Other.app"},
      {"bsdtar, default", "bsdtar -czf out.tar.gz Other.app"},
      {"bsdtar, ustar where names fit, pax otherwise",
       "bsdtar --format=pax -czf out.tar.gz Other.app"},
      {"python tarfile, pax",
       "python3 -c \"import tarfile; "
       "t=tarfile.open('out.tar.gz','w:gz',format=tarfile.PAX_FORMAT); "
       "t.add('Other.app'); t.close()\""},
      {"python tarfile, gnu",
       "python3 -c \"import tarfile; "
       "t=tarfile.open('out.tar.gz','w:gz',format=tarfile.GNU_FORMAT); "
       "t.add('Other.app'); t.close()\""},
  };
  for (const auto& c : cases) {
    TempDir src;
    TempDir into;
    make_rich_tree(src / "Other.app");
    run("cd " + quote(src.path()) + " && " + c.command);
    const auto result = unpack_bundle(read_bytes(src / "out.tar.gz"), into.path());
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
    SCOPED_TRACE(c.name);
    expect_rich_tree(into.path());
    // The iterator visits what lies below the target but not the target itself, and does not
    // follow directory links, so Contents/Current counts once. The unpacker's entry count must
    // agree, which means the top directory is left out of it.
    const auto nodes = std::distance(fs::recursive_directory_iterator(into.path()), {});
    EXPECT_EQ(result->entries, static_cast<std::size_t>(nodes));
  }
}

TEST(unpack_bundle, hostile_entries_end_the_unpacking_and_write_nothing_outside) {
  struct Case {
    const char* name;
    std::string entries;
    std::string message_part;
  };
  // In the rows with two entries the first is acceptable on its own, even a link that leads out;
  // the second is what must be refused. The message part tells which rule stopped the unpacking,
  // so a row cannot pass through some unrelated failure.
  const std::vector<Case> cases = {
      {"parent climb", "entry('A.app/../../escaped', data=b'x')", "leads outside"},
      {"parent climb deeper", "entry('A.app/Contents/../../escaped', data=b'x')", "leads outside"},
      {"absolute path", "entry('/OUTSIDE/escaped', data=b'x')", "absolute path"},
      {"file through a symlink leading out",
       "entry('A.app/link', tarfile.SYMTYPE, link='/OUTSIDE'), "
       "entry('A.app/link/escaped', data=b'x')",
       "symbolic link"},
      {"directory through a symlink leading out",
       "entry('A.app/link', tarfile.SYMTYPE, link='../../OUTSIDE'), "
       "entry('A.app/link/sub', tarfile.DIRTYPE, mode=0o755)",
       "symbolic link"},
      {"directory replaced by a link",
       "entry('A.app/sub', tarfile.SYMTYPE, link='/OUTSIDE'), "
       "entry('A.app/sub', tarfile.DIRTYPE, mode=0o755)",
       "would replace a file or a link"},
      {"hard link out", "entry('A.app/escaped', tarfile.LNKTYPE, link='/OUTSIDE/target')",
       "hard link"},
      {"hard link inside",
       "entry('A.app/a', data=b'x'), entry('A.app/b', tarfile.LNKTYPE, link='A.app/a')",
       "hard link"},
      {"character device", "entry('A.app/null', tarfile.CHRTYPE)", "neither a file"},
      {"fifo", "entry('A.app/pipe', tarfile.FIFOTYPE)", "neither a file"},
      {"top level as a file", "entry('A.app', data=b'x')", "non-directory"},
  };
  for (const auto& c : cases) {
    TempDir work;
    const fs::path outside = work / "outside";
    const fs::path into = work / "into";
    fs::create_directories(outside);
    fs::create_directories(into);
    write_text(outside / "target", "keep");
    std::string entries = c.entries;
    // Puts the real directory in place of the 8-character placeholder: '/OUTSIDE/target' becomes
    // the absolute path of the file written above. The loop ends because the directory is spelled
    // in lower case and so does not match again.
    for (std::size_t at; (at = entries.find("/OUTSIDE")) != std::string::npos;) {
      entries.replace(at, 8, outside.string());
    }
    const auto result = unpack_bundle(python_tar(work.path(), entries), into);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_NE(result.error().message.find(c.message_part), std::string::npos)
        << c.name << ": " << result.error().message;
    // One entry means that target is still alone there; a file, directory or link created outside
    // would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1)
        << c.name;
    EXPECT_EQ(read_text(outside / "target"), "keep") << c.name;
    // With the first component dropped, A.app/Contents/../../escaped comes down to
    // into/../escaped, which is this very path.
    EXPECT_FALSE(fs::exists(work / "escaped")) << c.name;
  }
}

TEST(unpack_bundle, links_leading_out_are_kept_as_links_and_later_duplicates_replace_files) {
  TempDir work;
  const auto archive = python_tar(work.path(),
                                  "entry('A.app/', tarfile.DIRTYPE, mode=0o755), "
                                  "entry('A.app/abs', tarfile.SYMTYPE, link='/etc/passwd'), "
                                  "entry('A.app/file', data=b'first'), "
                                  "entry('A.app/file', data=b'second', mode=0o600)");
  const fs::path into = work / "into";
  fs::create_directory(into);
  const auto result = unpack_bundle(archive, into);
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The link's text is kept exactly as archived, even though it is absolute. Leading out is no
  // reason to refuse a link as long as nothing is written through it.
  EXPECT_EQ(fs::read_symlink(into / "abs"), "/etc/passwd");
  EXPECT_EQ(read_text(into / "file"), "second");
  EXPECT_EQ(mode_of(into / "file"), 0600u);
  EXPECT_EQ(mode_of(into), 0755u) << "the top-level entry's mode applies to the target";
  // Two entries remain, abs and file: neither the top directory nor the second copy of the file
  // adds one.
  EXPECT_EQ(result->entries, 2u) << "a replaced file is one entry";
  // Both copies count towards the bytes, 5 for "first" and 6 for "second", although the former is
  // no longer on disk. An archive cannot stay under the byte cap by repeating one name.
  EXPECT_EQ(result->bytes, 11u);
}

TEST(unpack_bundle, size_and_entry_caps_end_the_unpacking_before_the_disk_fills) {
  TempDir work;
  // A sparse file of 1 GiB packs into a few bytes but declares its full size.
  run("cd " + quote(work.path()) + " && mkdir -p S.app/Contents && truncate -s 1G S.app/big" +
      " && tar --sparse -czf sparse.tar.gz S.app");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> archive;
    std::uint64_t max_bytes;
    std::size_t max_entries;
    std::string error;  // empty: unpacked
  };
  // Two files of 3000 bytes and two empty ones, 6000 bytes in 4 entries, with no entry for the top
  // directory. The first row sits exactly on both caps and must pass, so the caps are inclusive.
  const auto four_files = python_tar(work.path(),
                                     "entry('A.app/a', data=b'x' * 3000), "
                                     "entry('A.app/b', data=b'x' * 3000), "
                                     "entry('A.app/c'), entry('A.app/d')");
  const std::vector<Case> cases = {
      {"within both caps", four_files, 6000, 4, ""},
      {"more bytes than the cap, in a running total", four_files, 5999, 4,
       "The update would unpack to more than 5 KiB, the most an update may take"},
      {"more entries than the cap", four_files, 6000, 3,
       "The update holds more than 3 entries, the most an update may have"},
      {"a sparse entry counts in full", read_bytes(work / "sparse.tar.gz"), 1 << 20, 100,
       "The update would unpack to more than 1.0 MiB, the most an update may take"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir into;
    const int fd = ::open(into.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    UnpackOptions options;
    options.max_bytes = c.max_bytes;
    options.max_entries = c.max_entries;
    const auto result = unpack_bundle(c.archive, fd, options);
    ::close(fd);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result->bytes, 6000u);
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.error);
    // S.app is dropped from the path, so the sparse file would appear directly in the target. Its
    // absence shows that the declared 1 GiB was held against the 1 MiB cap before the file was
    // created.
    EXPECT_FALSE(fs::exists(into / "big")) << "the refused entry was written";
  }
}

TEST(unpack_bundle, an_update_larger_than_the_free_space_is_refused_by_name) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempDir work;
  const fs::path small = work / "small";
  const auto archive = python_tar(work.path(), "entry('A.app/big', data=b'x' * (2 << 20))");
  // A placeholder failure, so that the variable can outlive the mount's block. If unpacking never
  // ran, the message comparison below would catch it.
  Result<Unpacked> result = fail("not run");
  bool written = false;
  {
    const TestMount mount(small);
    if (!mount.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    result = unpack_bundle(archive, small);
    // Looked up while the mount object is still alive, since afterwards the path no longer shows
    // what was on the small file system.
    written = fs::exists(small / "big");
  }
  ASSERT_FALSE(result.ok());
  // The 2 MiB file meets a file system with 1 MiB free. The message must name the directory and
  // the free space rather than pass on a bare write error.
  EXPECT_EQ(result.error().message, "There is not enough free space to unpack the update in " +
                                        small.string() +
                                        ": 1.0 MiB are free, and the update needs more");
  EXPECT_FALSE(written);
}

TEST(unpack_bundle, corrupt_and_empty_streams_fail_with_the_readers_message) {
  TempDir work;
  make_bundle(work / "A.app", "1.0.0");
  auto archive = gnu_tar(work.path(), "A.app");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "The update archive is not a gzip file"},
      {"truncated",
       {archive.begin(), archive.begin() + static_cast<long>(archive.size() / 2)},
       "The update archive ends before its compressed data does"},
      {"not gzip", {'h', 'e', 'l', 'l', 'o'}, "The update archive is not a gzip file"},
  };
  for (const auto& c : cases) {
    TempDir into;
    const auto result = unpack_bundle(c.bytes, into.path());
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
  // Gzip around something other than tar is the tar reader's to name.
  run("printf 'not a tar archive' | gzip -c > " + quote(work / "plain.gz"));
  TempDir into;
  // The gzip layer is intact here, so the error comes from a later stage. Its wording is left
  // open; it just must not be empty.
  const auto not_tar = unpack_bundle(read_bytes(work / "plain.gz"), into.path());
  ASSERT_FALSE(not_tar.ok());
  EXPECT_FALSE(not_tar.error().message.empty());
}

TEST(unpack_bundle, the_top_directory_takes_the_archives_mode_or_0755) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string entries;
    mode_t top_mode;
  };
  const std::vector<Case> cases = {
      {"no entry for the top directory",
       "entry('App.app/Contents/Info.plist', data=b'plist', mode=0o644)", 0755},
      {"the top directory's own mode",
       "entry('App.app', tarfile.DIRTYPE, mode=0o750), "
       "entry('App.app/Contents/Info.plist', data=b'plist', mode=0o644)",
       0750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows share this path, so it is removed and made anew. The mode 0700 set below differs
    // from either expected result, which shows that the unpacker set the mode itself instead of
    // leaving the directory as it was.
    const fs::path into = dir / "into";
    fs::remove_all(into);
    fs::create_directory(into);
    ::chmod(into.c_str(), 0700);
    ASSERT_TRUE(unpack_bundle(python_tar(dir.path(), c.entries), into).ok());
    EXPECT_EQ(mode_of(into), c.top_mode);
    EXPECT_EQ(read_text(into / "Contents/Info.plist"), "plist");
  }
}

TEST(unpack_bundle, a_mode_mask_and_an_owner_apply_to_every_entry) {
  TempDir dir;
  const auto archive = python_tar(dir.path(),
                                  "entry('App.app', tarfile.DIRTYPE, mode=0o777), "
                                  "entry('App.app/Contents', tarfile.DIRTYPE, mode=0o777), "
                                  "entry('App.app/Contents/run', data=b'x', mode=0o777), "
                                  "entry('App.app/Contents/shared.txt', data=b'y', mode=0o666), "
                                  "entry('App.app/Contents/link', tarfile.SYMTYPE, link='run')");
  const fs::path into = dir / "into";
  fs::create_directory(into);
  const int fd = ::open(into.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // As root the entries go to another user, which shows that they were given away.
  const uid_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
  // Switches on the user id, like the line above, so that both ids change together. Without root
  // the entries are given to the current user and group, which the system permits.
  const gid_t gid = ::geteuid() == 0 ? 65534 : ::getegid();
  UnpackOptions options;
  options.owner = std::pair{uid, gid};
  // The mask is ANDed with each archived mode: 0777 becomes 0755, and 0666 becomes 0644, since 6 &
  // 5 is 4 for group and others. It takes bits away and adds none, so shared.txt does not become
  // executable.
  options.mode_mask = 0755;
  const auto unpacked = unpack_bundle(archive, fd, options);
  ::close(fd);
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().message;
  EXPECT_EQ(mode_of(into), 0755u);
  EXPECT_EQ(mode_of(into / "Contents"), 0755u);
  EXPECT_EQ(mode_of(into / "Contents/run"), 0755u);
  EXPECT_EQ(mode_of(into / "Contents/shared.txt"), 0644u);
  // The empty name stands for the target directory itself. lstat does not follow Contents/link, so
  // the link must have been given to the owner as well, not just the file it points to.
  for (const char* name : {"", "Contents", "Contents/run", "Contents/link"}) {
    struct stat st;
    ASSERT_EQ(::lstat((into / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, uid) << name;
    EXPECT_EQ(st.st_gid, gid) << name;
  }
}

}  // namespace
}  // namespace talvorin::update
