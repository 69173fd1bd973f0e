#include "update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "update/minisign.hpp"
#include "update/unpack.hpp"

namespace talvorin::update {
namespace {

namespace fs = std::filesystem;

enum class Outcome { kDone, kPermissionDenied, kCrossDevice, kFailed };

struct SwapResult {
  Outcome outcome;
  std::string message;
  bool keep_backup = false;  // the old bundle could not be put back
};

bool permission_denied(int error) { return error == EACCES || error == EPERM; }

bool exchange_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

SwapResult from_error(int error) {
  if (permission_denied(error)) return {Outcome::kPermissionDenied, os_message(error)};
  if (error == EXDEV) return {Outcome::kCrossDevice, os_message(error)};
  return {Outcome::kFailed, os_message(error)};
}

// Renames the bundle aside into `backup`, the new one into place, and puts the
// old one back when the second rename fails.
SwapResult rename_into_place(OsCalls& os, const fs::path& fresh, const fs::path& location,
                             const fs::path& backup) {
  const fs::path aside = backup / "current_app";
  if (const int error = os.rename(location, aside); error != 0) return from_error(error);
  if (exists_no_follow(location)) {
    if (const int error = os.remove_all(location); error != 0) {
      return {Outcome::kFailed, os_message(error), true};
    }
  }
  if (const int error = os.rename(fresh, location); error != 0) {
    // Security-critical for the user's data: the old bundle goes back first.
    if (const int restore = os.rename(aside, location); restore != 0) {
      return {Outcome::kFailed,
              os_message(error) + " (the previous application is kept at " + aside.string() + ")",
              true};
    }
    return from_error(error);
  }
  return {Outcome::kDone, {}};
}

SwapResult swap_into_place(OsCalls& os, const fs::path& fresh, const fs::path& location,
                           const fs::path& backup) {
  const int error = os.exchange(fresh, location);
  if (error == 0) return {Outcome::kDone, {}};
  if (exchange_unsupported(error)) return rename_into_place(os, fresh, location, backup);
  return from_error(error);
}

std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += kAlphabet[pick(device)];
  return suffix;
}

// Removes the listed directories when the installation ends, unless told to
// keep the one holding a bundle that could not be put back.
class TempDirs {
 public:
  explicit TempDirs(OsCalls& os) : os_(os) {}
  TempDirs(const TempDirs&) = delete;
  TempDirs& operator=(const TempDirs&) = delete;
  ~TempDirs() {
    for (const auto& dir : dirs_) {
      if (dir != kept_) os_.remove_all(dir);
    }
  }
  Result<fs::path> make(const fs::path& parent, std::string_view prefix) {
    fs::path created;
    last_error_ = os_.make_temp_dir(parent, prefix, created);
    if (last_error_ != 0) return Error{os_message(last_error_)};
    dirs_.push_back(created);
    return created;
  }
  void keep(const fs::path& dir) { kept_ = dir; }
  int last_error() const { return last_error_; }

 private:
  OsCalls& os_;
  int last_error_ = 0;
  std::vector<fs::path> dirs_;
  fs::path kept_;
};

Result<void> run_privileged_move(ElevationSeam& elevation, const fs::path& extracted,
                                 const fs::path& location) {
  const fs::path parent = location.parent_path();
  const std::string name = location.filename().string();
  const PrivilegedMove move{extracted, location,
                            parent / ("." + name + ".talvorin-new-" + random_suffix()),
                            parent / ("." + name + ".talvorin-old-" + random_suffix())};
  if (!elevation.run_elevated(privileged_move_command(move))) {
    return fail(std::string(kElevatedMoveFailed));
  }
  return {};
}

}  // namespace

Result<void> verify_update(const Update& update, std::span<const std::uint8_t> archive) {
  return minisign::verify(archive, update.pubkey, update.signature);
}

Result<void> install_update(const Update& update, std::span<const std::uint8_t> archive,
                            ElevationSeam& elevation, OsCalls& os) {
  // Security-critical: nothing is unpacked before the signature holds.
  if (auto verified = verify_update(update, archive); !verified) return verified.error();
  return install_bundle(archive, update.extract_path, elevation, os);
}

Result<void> install_bundle(std::span<const std::uint8_t> archive, const fs::path& location,
                            ElevationSeam& elevation, OsCalls& os) {
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  if (error) return fail(error.message());

  TempDirs dirs(os);
  auto backup = dirs.make(temp, kBackupPrefix);
  if (!backup) return backup.error();
  auto extracted = dirs.make(temp, kExtractPrefix);
  if (!extracted) return extracted.error();
  if (auto unpacked = unpack_bundle(archive, *extracted); !unpacked) return unpacked.error();

  SwapResult swap = swap_into_place(os, *extracted, location, *backup);
  if (swap.outcome == Outcome::kCrossDevice) {
    // A rename cannot leave the temporary file system: unpack the verified
    // bytes once more next to the bundle, where one can.
    auto stage = dirs.make(location.parent_path(), kStagePrefix);
    if (!stage) {
      swap = from_error(dirs.last_error());
    } else {
      const fs::path fresh = *stage / "new";
      const fs::path stage_backup = *stage / "backup";
      if (::mkdir(fresh.c_str(), 0700) != 0 || ::mkdir(stage_backup.c_str(), 0700) != 0) {
        return fail(os_message(errno));
      }
      if (auto unpacked = unpack_bundle(archive, fresh); !unpacked) return unpacked.error();
      swap = swap_into_place(os, fresh, location, stage_backup);
      if (swap.keep_backup) dirs.keep(*stage);
    }
  } else if (swap.keep_backup) {
    dirs.keep(*backup);
  }

  if (swap.outcome == Outcome::kPermissionDenied) {
    if (auto moved = run_privileged_move(elevation, *extracted, location); !moved) return moved;
  } else if (swap.outcome != Outcome::kDone) {
    return fail(swap.message);
  }

  // Marks the bundle as changed for the system; the outcome does not matter.
  ::utimensat(AT_FDCWD, location.c_str(), nullptr, 0);
  return {};
}

}  // namespace talvorin::update
