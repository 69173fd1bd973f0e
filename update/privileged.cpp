#include "update/privileged.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "update/elevate.hpp"
#include "update/install.hpp"
#include "update/os_calls.hpp"
#include "update/unpack.hpp"
#include "update/update.hpp"

namespace talvorin::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

Error os_error() { return fail(os_message(errno)); }

Fd open_directory_at(int dir, const char* name) {
  return Fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Reads the request: the JSON line, then the archive up to the end.
Result<std::pair<nlohmann::json, std::vector<std::uint8_t>>> read_request(int input) {
  std::vector<std::uint8_t> bytes;
  std::size_t head_end = std::string::npos;
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(input, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error();
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (head_end == std::string::npos) {
      const auto newline = std::find(bytes.begin(), bytes.end(), '\n');
      if (newline != bytes.end()) head_end = static_cast<std::size_t>(newline - bytes.begin());
      if (head_end == std::string::npos && bytes.size() > kMaxRequestHeadBytes) {
        return fail("The installation request is malformed");
      }
    }
    if (head_end != std::string::npos && bytes.size() - head_end - 1 > kMaxArchiveBytes) {
      return fail("The update archive is larger than the largest accepted update of 1 GiB");
    }
  }
  if (head_end == std::string::npos) return fail("The installation request is malformed");
  auto head = nlohmann::json::parse(bytes.begin(), bytes.begin() + head_end, nullptr, false);
  if (!head.is_object() || !head.value("location", nlohmann::json()).is_string() ||
      !head.value("signature", nlohmann::json()).is_string() ||
      !head.value("version", nlohmann::json()).is_string() ||
      !head.value("allowDowngrades", nlohmann::json()).is_boolean()) {
    return fail("The installation request is malformed");
  }
  bytes.erase(bytes.begin(), bytes.begin() + head_end + 1);
  return std::pair{std::move(head), std::move(bytes)};
}

// Opens the parent directory of an absolute, normal path one component at a
// time, refusing any symbolic link on the way.
Result<Fd> open_parent_no_follow(const fs::path& location) {
  if (!location.is_absolute() || location.lexically_normal() != location ||
      !location.has_filename()) {
    return fail("The install location " + location.string() + " is not an absolute path");
  }
  Fd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return os_error();
  for (const auto& part : location.parent_path().relative_path()) {
    Fd next = open_directory_at(current.get(), part.c_str());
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

std::string random_name() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name(kStagePrefix);
  for (int i = 0; i < 6; ++i) name += kAlphabet[pick(device)];
  return name;
}

struct DirCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

// Removes everything below the open directory `dir`, never following a link.
Result<void> empty_directory(int dir) {
  const int copy = ::dup(dir);
  if (copy < 0) return os_error();
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(copy));
  if (!listing) {
    ::close(copy);
    return os_error();
  }
  ::rewinddir(listing.get());
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const auto& name : names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
    if (S_ISDIR(st.st_mode)) {
      Fd sub = open_directory_at(dir, name.c_str());
      if (!sub.valid()) return os_error();
      if (auto emptied = empty_directory(sub.get()); !emptied) return emptied;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return os_error();
    } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
      return os_error();
    }
  }
  return {};
}

bool same_node(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool exchange_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// Removes a directory this installer made (or swapped out), by its open
// descriptor first so that a name changed meanwhile cannot redirect it.
void remove_directory(int parent, int dir, const std::string& name) {
  if (empty_directory(dir)) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

Result<void> install_as_root(std::span<const std::uint8_t> archive, const fs::path& location) {
  auto parent = open_parent_no_follow(location);
  if (!parent) return parent.error();
  const int dir = parent->get();
  const std::string name = location.filename().string();
  struct stat installed;
  if (::fstatat(dir, name.c_str(), &installed, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
  if (!S_ISDIR(installed.st_mode)) {
    return fail("The install location " + location.string() + " is not a directory");
  }

  std::string stage;
  for (int attempt = 0;; ++attempt) {
    stage = random_name();
    if (::mkdirat(dir, stage.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 100) return os_error();
  }
  Fd staged = open_directory_at(dir, stage.c_str());
  if (!staged.valid()) return os_error();
  struct stat ours;
  if (::fstat(staged.get(), &ours) != 0) return os_error();
  auto abandon = [&](Error error) {
    remove_directory(dir, staged.get(), stage);
    return error;
  };
  if (::fchown(staged.get(), 0, 0) != 0) return abandon(os_error());
  // Root owns every entry, and no one else may write to any of them.
  const UnpackOptions options{std::pair<uid_t, gid_t>{0, 0}, 0755};
  if (auto unpacked = unpack_bundle(archive, staged.get(), options); !unpacked) {
    return abandon(unpacked.error());
  }

  std::string old_name = stage;
  if (::renameat2(dir, stage.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
    if (!exchange_unsupported(errno)) return abandon(os_error());
    old_name = random_name();
    if (::renameat(dir, name.c_str(), dir, old_name.c_str()) != 0) return abandon(os_error());
    if (::renameat(dir, stage.c_str(), dir, name.c_str()) != 0) {
      const Error error = os_error();
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (::renameat(dir, old_name.c_str(), dir, name.c_str()) == 0) break;
      }
      return abandon(error);
    }
  }

  // Security-critical: where the parent is writable by others, the work
  // directory's name may have been taken over before the swap. Only the
  // directory unpacked here may end up at the location.
  struct stat now;
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_node(now, ours)) {
    ::renameat2(dir, old_name.c_str(), dir, name.c_str(), RENAME_EXCHANGE);
    remove_directory(dir, staged.get(), stage);
    return fail("The update was not installed: its work directory next to " + location.string() +
                " was replaced during the installation");
  }

  if (Fd old = open_directory_at(dir, old_name.c_str()); old.valid()) {
    struct stat moved;
    if (::fstat(old.get(), &moved) == 0 && same_node(moved, installed)) {
      remove_directory(dir, old.get(), old_name);
    }
  }
  // Marks the bundle as changed for the system; the outcome does not matter.
  ::utimensat(dir, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return {};
}

}  // namespace

Result<void> run_privileged_install(int input, const PrivilegedConfig& config) {
  auto request = read_request(input);
  if (!request) return request.error();
  const auto& head = request->first;
  const auto& archive = request->second;
  const std::string signature = head["signature"].get<std::string>();
  const std::string version = head["version"].get<std::string>();
  // Security-critical: the archive is checked here again, against the key
  // compiled into this program, whatever the caller checked before.
  if (auto verified =
          verify_release(archive, {config.pubkey, signature, version, config.running_version,
                                   head["allowDowngrades"].get<bool>()});
      !verified) {
    return verified;
  }
  return install_as_root(archive, fs::path(head["location"].get<std::string>()));
}

}  // namespace talvorin::update
