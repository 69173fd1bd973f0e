/*
 * Walks, checks and clears directory trees, each step starting from a directory already open
 * rather than from a full path. open_directory_at refuses links and is the step by which the
 * parent lookup, the emptying, the counting and the bundle check go down a level. list_names reads
 * a directory's names in full before a caller acts on them, so entries can be removed without
 * disturbing the listing.
 */
#include "update/bundle_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "update/os_calls.hpp"

namespace talvorin::update {
namespace {

namespace fs = std::filesystem;

// Far above any real Info.plist or package table; a larger file is not read.
constexpr off_t kMaxPlainFileBytes = 1 << 20;

Error os_error() { return fail(os_message(errno)); }

struct DirCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

Result<void> empty_directory_on(int dir, dev_t device) {
  auto names = list_names(dir);
  if (!names) return names.error();
  Result<void> outcome;
  auto note = [&](Result<void> step) {
    if (!step && outcome) outcome = std::move(step);
  };
  for (const auto& name : *names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      note(os_error());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dir, name.c_str(), 0) != 0) note(os_error());
      continue;
    }
    // Security-critical: another file system mounted here is not ours to empty.
    if (st.st_dev != device) continue;
    UniqueFd sub = open_directory_at(dir, name.c_str());
    if (!sub.valid()) {
      note(os_error());
      continue;
    }
    // A directory that could not be emptied is not removed. A skipped mount counts as no failure,
    // so the directory around it still reaches unlinkat, which fails because it is not empty, and
    // that error is noted.
    const auto emptied = empty_directory_on(sub.get(), device);
    note(emptied);
    if (emptied && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) note(os_error());
  }
  return outcome;
}

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};

// The CFBundleIdentifier string of a property list (XML or binary), empty
// when it has none.
std::string plist_identifier(const std::string& bytes) {
  if (bytes.empty()) return {};
  plist_t parsed = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
  const std::unique_ptr<void, PlistDeleter> root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return {};
  // node and text belong to the tree that root frees, so the text is copied into a string before
  // returning.
  plist_t node = plist_dict_get_item(root.get(), "CFBundleIdentifier");
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text ? std::string(text, length) : std::string();
}

}  // namespace

UniqueFd open_directory_at(int dir, const char* name) {
  return UniqueFd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<UniqueFd> open_parent_no_follow(const fs::path& location) {
  // A path such as /a/../b differs from its normal form /b and is refused, since ".." would step
  // back out of the directories already opened; "/" and "/a/" are refused because they end in no
  // name.
  if (!location.is_absolute() || location.lexically_normal() != location ||
      !location.has_filename()) {
    return fail("The install location " + location.string() + " is not an absolute path");
  }
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return os_error();
  // For /Applications/X.app this opens "/" and then Applications; the last name is neither opened
  // nor checked.
  for (const auto& part : location.parent_path().relative_path()) {
    UniqueFd next = open_directory_at(current.get(), part.c_str());
    if (!next.valid()) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return fail("The install location " + location.string() + " leads through a symbolic link");
      }
      return os_error();
    }
    current = std::move(next);
  }
  return current;
}

Result<std::vector<std::string>> list_names(int dir) {
  // closedir closes the descriptor it was given, so the listing gets a duplicate and dir stays
  // open for the caller. A duplicate shares its read position with dir, which is why the listing
  // is rewound before it is read.
  UniqueFd copy(::dup(dir));
  if (!copy.valid()) return os_error();
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(copy.get()));
  if (!listing) return os_error();
  static_cast<void>(copy.release());
  ::rewinddir(listing.get());
  std::vector<std::string> names;
  // readdir returns null at the end as well as on an error; only errno tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return os_error();
  return names;
}

Result<std::string> read_plain_file(int dir, const char* name) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the S_ISREG
  // test then refuses.
  UniqueFd file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return os_error();
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxPlainFileBytes) return fail("not a plain file");
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error();
    // The file became shorter after fstat; the string is cut to what was read.
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

Result<void> empty_directory(int dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return os_error();
  return empty_directory_on(dir, st.st_dev);
}

void remove_directory_at(int parent, const std::string& name, int dir) {
  struct stat named, open;
  // The contents are cleared through dir first. The name is removed only if its device and inode
  // still match those of dir, so another directory put under that name stays.
  if (!empty_directory(dir) || ::fstat(dir, &open) != 0 ||
      ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
    return;
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

Result<std::size_t> count_entries(int dir) {
  auto names = list_names(dir);
  if (!names) return names.error();
  // A bundle with only Contents/Info.plist and Contents/MacOS/talvorin counts 4: Contents, its two
  // entries and the executable.
  std::size_t count = names->size();
  for (const auto& name : *names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
    if (!S_ISDIR(st.st_mode)) continue;
    UniqueFd sub = open_directory_at(dir, name.c_str());
    if (!sub.valid()) return os_error();
    auto below = count_entries(sub.get());
    if (!below) return below.error();
    count += *below;
  }
  return count;
}

std::string_view bundle_identifier() { return TALVORIN_APP_ID; }

Result<void> check_bundle(int dir, std::string_view subject) {
  const std::string lead = std::string(subject) + " is not a Talvorin application: ";
  UniqueFd contents = open_directory_at(dir, "Contents");
  auto info = contents.valid() ? read_plain_file(contents.get(), "Info.plist")
                               : Result<std::string>(fail("no Contents"));
  if (!info) return fail(lead + "it has no Contents/Info.plist");
  const std::string identifier = plist_identifier(*info);
  if (identifier != bundle_identifier()) {
    return fail(
        lead + "its Contents/Info.plist names " +
        (identifier.empty() ? std::string("no bundle identifier") : "the bundle " + identifier) +
        ", not " + std::string(bundle_identifier()));
  }
  // contents is valid here, because info could only be read through it.
  UniqueFd macos = open_directory_at(contents.get(), "MacOS");
  struct stat st;
  const std::string executable(kBundleExecutable);
  if (!macos.valid() || ::fstatat(macos.get(), executable.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return fail(lead + "it has no Contents/MacOS/" + executable);
  }
  return {};
}

}  // namespace talvorin::update
