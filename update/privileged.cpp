#include "update/privileged.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/unique_fd.hpp"
#include "update/download.hpp"
#include "update/elevate.hpp"
#include "update/install.hpp"
#include "update/os_calls.hpp"
#include "update/replace.hpp"
#include "update/update.hpp"

namespace talvorin::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;

// Reads the request to its end. Too long a first line, or too large an
// archive, ends the reading before all of it is in memory.
Result<std::vector<std::uint8_t>> read_request(int input, std::uint64_t max_bytes) {
  std::vector<std::uint8_t> bytes;
  std::size_t head_end = std::string::npos;
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(input, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_message(errno));
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (head_end == std::string::npos) {
      const auto newline = std::find(bytes.begin(), bytes.end(), '\n');
      if (newline != bytes.end()) head_end = static_cast<std::size_t>(newline - bytes.begin());
      if (head_end == std::string::npos && bytes.size() > kMaxRequestHeadBytes) {
        return fail("The installation request is malformed");
      }
    }
    if (head_end != std::string::npos && bytes.size() - head_end - 1 > max_bytes) {
      return archive_too_large(max_bytes);
    }
  }
  return bytes;
}

// Reads and decodes the request, and checks that it is for this installer's
// bundle and signed by the compiled key as a release newer than this program.
// The payload lies within `bytes`.
Result<DecodedRequest> read_trusted_request(int input, const PrivilegedConfig& config,
                                            std::vector<std::uint8_t>& bytes) {
  auto read = read_request(input, config.max_bytes);
  if (!read) return read.error();
  bytes = std::move(read).value();
  auto decoded = decode_privileged_request(bytes);
  if (!decoded) return decoded.error();
  const auto& [request, payload] = *decoded;
  // Security-critical: root installs for the bundle it was started from and
  // nothing else, whatever the caller names.
  const fs::path& location = request.location;
  if (location != config.bundle) {
    return fail("The installation request names " + location.string() +
                ", not the application this installer belongs to (" + config.bundle.string() + ")");
  }
  // Security-critical: the payload is checked here again, against the key
  // compiled into this program, and must be newer than this program.
  if (auto verified = verify_release(payload, {config.pubkey, request.signature, request.version,
                                               config.running_version, false});
      !verified) {
    return verified.error();
  }
  return decoded;
}

constexpr const char* kCopyName = "talvorin.deb";

// The installer's own copy of a verified package: a file that only root may
// read, in a fresh folder that only root may enter, both removed when it goes.
class PackageCopy {
 public:
  static Result<std::unique_ptr<PackageCopy>> make(const fs::path& copies,
                                                   std::span<const std::uint8_t> package) {
    const auto cannot_copy = [&](int error) {
      return fail("Could not copy the update into " + copies.string() + ": " + os_message(error));
    };
    if (::mkdir(copies.c_str(), 0700) != 0 && errno != EEXIST) return cannot_copy(errno);
    // Security-critical: the package installer reads the copy by its path
    // later, so no one but root may have a way to change what lies there.
    UniqueFd folder(::open(copies.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!folder.valid() && errno != ELOOP && errno != ENOTDIR) return cannot_copy(errno);
    if (!folder.valid() || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
      return fail("The folder for the installer's copy of the update, " + copies.string() +
                  ", is not one that only the administrator may use, so nothing was installed");
    }
    auto copy = std::unique_ptr<PackageCopy>(new PackageCopy(std::move(folder)));
    if (const int error = copy->make_own_folder(); error != 0) return cannot_copy(error);
    copy->path_ = copies / copy->name_ / kCopyName;
    UniqueFd file(::openat(copy->own_.get(), kCopyName,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return cannot_copy(errno);
    copy->created_ = true;
    if (const int error = write_whole(file.get(), package); error != 0) {
      return fail("Could not copy the update into " + copies.string() + ": " + os_message(error));
    }
    return copy;
  }

  ~PackageCopy() {
    if (created_) ::unlinkat(own_.get(), kCopyName, 0);
    if (own_.valid()) ::unlinkat(folder_.get(), name_.c_str(), AT_REMOVEDIR);
  }
  PackageCopy(const PackageCopy&) = delete;
  PackageCopy& operator=(const PackageCopy&) = delete;

  const fs::path& path() const { return path_; }

 private:
  explicit PackageCopy(UniqueFd folder) : folder_(std::move(folder)) {}

  // A new folder with a random name; 0 or the errno value of its failure.
  int make_own_folder() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      unsigned char random[12];
      if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        return errno != 0 ? errno : EIO;
      }
      std::string name = "update-";
      for (const unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
      if (::mkdirat(folder_.get(), name.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return errno;
      }
      name_ = std::move(name);
      own_.reset(
          ::openat(folder_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!own_.valid()) {
        const int error = errno;
        ::unlinkat(folder_.get(), name_.c_str(), AT_REMOVEDIR);
        return error;
      }
      return 0;
    }
    return EEXIST;
  }

  UniqueFd folder_;
  UniqueFd own_;
  std::string name_;
  fs::path path_;
  bool created_ = false;
};

}  // namespace

std::optional<PackageInstallFailure> run_privileged_package_install(
    int input, const PrivilegedConfig& config, PackageInstallerSeam& installer) {
  const auto refused = [](Error error) { return PackageInstallFailure{std::move(error)}; };
  std::vector<std::uint8_t> bytes;
  auto decoded = read_trusted_request(input, config, bytes);
  if (!decoded) return refused(decoded.error());
  // Root installs packages only for an installation that the package manager owns.
  UniqueFd bundle(::open(config.bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!bundle.valid() || package_format(bundle.get()) != std::string(kDebianPackage)) {
    return refused(fail("The application this installer belongs to (" + config.bundle.string() +
                        ") was not installed by the package manager, so no package was installed"));
  }
  auto copy = PackageCopy::make(config.package_copies, decoded->archive);
  if (!copy) return refused(copy.error());
  return installer.install_package((*copy)->path(), {});
}

Result<void> run_privileged_install(int input, const PrivilegedConfig& config, OsCalls& os) {
  std::vector<std::uint8_t> bytes;
  auto decoded = read_trusted_request(input, config, bytes);
  if (!decoded) return decoded.error();
  const auto& archive = decoded->archive;
  // Root owns every entry, and no one else may write to any of them.
  UnpackOptions options;
  options.owner = std::pair<uid_t, gid_t>{0, 0};
  options.mode_mask = 0755;
  if (const auto failed = replace_bundle(config.bundle, archive, options, os)) {
    return failed->error;
  }
  return {};
}

}  // namespace talvorin::update
