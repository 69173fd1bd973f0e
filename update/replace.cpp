#include "update/replace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>
#include <string>

#include "update/bundle_tree.hpp"
#include "update/package_install.hpp"
#include "update/startup_check.hpp"

namespace talvorin::update {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFresh = "new";
constexpr const char* kAside = "old";

bool permission_denied(int error) { return error == EACCES || error == EPERM; }

bool exchange_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

bool same_node(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

ReplaceFailure os_failure(int error) { return {fail(os_message(error)), false}; }

std::string random_stage_name() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name(kStagePrefix);
  for (int i = 0; i < 6; ++i) name += kAlphabet[pick(device)];
  return name;
}

// Takes the lock of a work directory without waiting, and only while `name`
// still is that directory: a sweep may have removed it in between.
bool lock_work_dir(int parent, const std::string& name, int dir) {
  if (::flock(dir, LOCK_EX | LOCK_NB) != 0) return false;
  struct stat named, open;
  return ::fstat(dir, &open) == 0 &&
         ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_node(named, open);
}

// A locked work directory next to the bundle, removed with its contents when
// the installation ends unless it keeps a bundle that could not be put back.
class WorkDir {
 public:
  static Result<WorkDir> create(int parent, OsCalls& os, int& error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = random_stage_name();
      error = os.make_directory(parent, name, 0700);
      if (error == EEXIST) continue;
      if (error != 0) return fail(os_message(error));
      UniqueFd dir = open_directory_at(parent, name.c_str());
      if (dir.valid() && lock_work_dir(parent, name, dir.get())) {
        return WorkDir(parent, std::move(name), std::move(dir));
      }
    }
    error = EEXIST;
    return fail(os_message(error));
  }
  WorkDir(WorkDir&&) = default;
  WorkDir& operator=(WorkDir&&) = delete;
  ~WorkDir() {
    if (dir_.valid() && !kept_) remove_directory_at(parent_, name_, dir_.get());
  }

  int fd() const { return dir_.get(); }
  const std::string& name() const { return name_; }
  void keep() { kept_ = true; }

 private:
  WorkDir(int parent, std::string name, UniqueFd dir)
      : parent_(parent), name_(std::move(name)), dir_(std::move(dir)) {}

  int parent_;
  std::string name_;
  UniqueFd dir_;
  bool kept_ = false;
};

}  // namespace

std::optional<ReplaceFailure> replace_bundle(const fs::path& location,
                                             std::span<const std::uint8_t> archive,
                                             const UnpackOptions& unpack, OsCalls& os) {
  auto parent_dir = open_parent_no_follow(location);
  if (!parent_dir) return ReplaceFailure{parent_dir.error()};
  const int parent = parent_dir->get();
  const std::string name = location.filename().string();
  const std::string subject = "The install location " + location.string();

  UniqueFd bundle = open_directory_at(parent, name.c_str());
  if (!bundle.valid()) {
    if (errno == ELOOP || errno == ENOTDIR)
      return ReplaceFailure{fail(subject + " is not a directory")};
    return os_failure(errno);
  }
  struct stat installed;
  if (::fstat(bundle.get(), &installed) != 0) return os_failure(errno);
  // Security-critical: only a bundle of this application is ever replaced.
  if (auto ours = check_bundle(bundle.get(), subject); !ours) return ReplaceFailure{ours.error()};
  // Security-critical for the package manager's records: its files change
  // only through it, also when root is asked to replace them.
  if (auto managed = package_format(bundle.get())) {
    return ReplaceFailure{fail(subject + " belongs to the system's package manager (" + *managed +
                               "), so it is updated through it and not replaced")};
  }
  bundle.reset();

  int error = 0;
  auto work = WorkDir::create(parent, os, error);
  if (!work) return ReplaceFailure{work.error(), permission_denied(error)};
  if (unpack.owner && ::fchown(work->fd(), unpack.owner->first, unpack.owner->second) != 0) {
    return os_failure(errno);
  }
  if (error = os.make_directory(work->fd(), kFresh, 0700); error != 0) return os_failure(error);
  UniqueFd fresh = open_directory_at(work->fd(), kFresh);
  struct stat ours;
  if (!fresh.valid() || ::fstat(fresh.get(), &ours) != 0) return os_failure(errno);

  UnpackOptions options = unpack;
  options.destination = location.parent_path().string();
  auto unpacked = unpack_bundle(archive, fresh.get(), options);
  if (!unpacked) return ReplaceFailure{unpacked.error()};
  // Security-critical: nothing is swapped in that is not whole.
  auto present = count_entries(fresh.get());
  if (!present) return ReplaceFailure{present.error()};
  if (*present != unpacked->entries) {
    return ReplaceFailure{fail("The update was not installed: " + std::to_string(*present) +
                               " of its " + std::to_string(unpacked->entries) +
                               " unpacked entries are in place")};
  }
  if (auto whole = check_bundle(fresh.get(), "The update"); !whole) {
    return ReplaceFailure{whole.error()};
  }
  if (auto starts = check_startup(fresh.get()); !starts) return ReplaceFailure{starts.error()};

  const char* old_name = kFresh;
  error = os.exchange(work->fd(), kFresh, parent, name);
  if (exchange_unsupported(error)) {
    error = os.rename(parent, name, work->fd(), kAside);
    if (error == 0) {
      old_name = kAside;
      error = os.rename(work->fd(), kFresh, parent, name);
      if (error != 0) {
        // Security-critical for the user's data: the old bundle goes back first.
        bool back = false;
        for (int attempt = 0; attempt < 3 && !back; ++attempt) {
          back = os.rename(work->fd(), kAside, parent, name) == 0;
        }
        if (!back) {
          work->keep();
          return ReplaceFailure{fail(os_message(error) + " (the previous application is kept at " +
                                     (location.parent_path() / work->name() / kAside).string() +
                                     ")")};
        }
      }
    }
  }
  if (error != 0) return ReplaceFailure{fail(os_message(error)), permission_denied(error)};

  // Security-critical: where others may write next to the bundle, the name
  // may have been taken over around the swap. Only the tree unpacked here may
  // end up there, and only the installed bundle may be removed.
  struct stat now;
  if (::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_node(now, ours)) {
    os.exchange(work->fd(), old_name, parent, name);
    work->keep();
    return ReplaceFailure{fail("The update was not installed: " + location.string() +
                               " was replaced by someone else during the installation")};
  }
  UniqueFd old = open_directory_at(work->fd(), old_name);
  struct stat moved;
  if (!old.valid() || ::fstat(old.get(), &moved) != 0 || !same_node(moved, installed)) {
    work->keep();
  }
  // Marks the bundle as changed for the system; the outcome does not matter.
  ::utimensat(parent, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return std::nullopt;
}

void remove_stale_staging(const fs::path& location) {
  auto parent = open_parent_no_follow(location);
  if (!parent) return;
  auto names = list_names(parent->get());
  if (!names) return;
  for (const auto& name : *names) {
    if (!name.starts_with(kStagePrefix)) continue;
    UniqueFd dir = open_directory_at(parent->get(), name.c_str());
    // Security-critical: a work directory that an installation holds is live.
    if (!dir.valid() || !lock_work_dir(parent->get(), name, dir.get())) continue;
    remove_directory_at(parent->get(), name, dir.get());
  }
}

}  // namespace talvorin::update
