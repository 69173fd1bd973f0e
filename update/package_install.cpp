#include "update/package_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "support/unique_fd.hpp"
#include "update/bundle_tree.hpp"
#include "update/elevate.hpp"
#include "update/install.hpp"
#include "update/os_calls.hpp"

namespace talvorin::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackagePrefix = "talvorin_";
constexpr std::string_view kPackageSuffix = ".deb";

// Earlier updates' packages, but the one named `keep`, are of no further use.
void remove_kept_packages(const fs::path& folder, const std::string& keep) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string other = entry.path().filename().string();
    if (other != keep && other.starts_with(kPackagePrefix) &&
        (other.ends_with(kPackageSuffix) || other.ends_with(".part"))) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
}

// Writes the package under a temporary name and renames it when whole, so
// that a half-written file never carries a package's name.
Result<fs::path> keep_package(const fs::path& folder, const std::string& version,
                              std::span<const std::uint8_t> bytes) {
  const auto cannot_keep = [&](const std::string& why) {
    return fail("Could not keep the update in " + folder.string() + ": " + why);
  };
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return cannot_keep(error.message());
  const std::string name = std::string(kPackagePrefix) + version + std::string(kPackageSuffix);
  const fs::path path = folder / name;
  const fs::path partial = folder / (name + ".part");
  {
    UniqueFd file(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) return cannot_keep(os_message(errno));
    int failed = write_whole(file.get(), bytes);
    if (failed == 0 && ::fsync(file.get()) != 0) failed = errno;
    if (failed != 0) {
      fs::remove(partial, error);
      return cannot_keep(os_message(failed));
    }
  }
  fs::rename(partial, path, error);
  if (error) return cannot_keep(error.message());
  remove_kept_packages(folder, name);
  return path;
}

// Where the program cannot install the package, the user can: it is kept,
// and the failure names the command.
Result<void> keep_for_the_user(const fs::path& folder, const std::string& version,
                               std::span<const std::uint8_t> bytes, bool no_installer) {
  auto kept = keep_package(folder, version, bytes);
  if (!kept) return kept.error();
  const std::string command = "sudo apt install " + shell_quote(kept->string());
  if (no_installer) {
    return fail(
        "No package installer (PackageKit) runs on this system, so the update was not "
        "installed. It is downloaded and verified; to install it, run: " +
        command);
  }
  return fail(
      "pkexec, which asks for the administrator's password, is not on this system, so the "
      "update was not installed. It is downloaded and verified; to install it, run: " +
      command);
}

}  // namespace

std::optional<std::string> package_format(int bundle) {
  auto text = read_plain_file(bundle, kPackageFormatFile);
  if (!text) return std::nullopt;
  std::string format = std::move(text).value();
  while (!format.empty() && (format.back() == '\n' || format.back() == ' ')) format.pop_back();
  return format;
}

Result<void> install_package_update(const Update& update, minisign::SignedBytes package,
                                    const fs::path& folder, PackageInstallerSeam& installer,
                                    PackageElevationSeam& elevation, std::stop_token stop) {
  // Security-critical: nothing is kept or handed on before the signature holds.
  if (auto verified = verify_update(update, package); !verified) return verified.error();
  // Asked first, so that no password is asked for an installation that cannot run.
  if (!installer.available()) return keep_for_the_user(folder, update.version, package.data, true);
  // Security-critical: the bytes go to root's side, which verifies them again
  // and installs a copy of its own. A file of the user's could be changed by
  // any of the user's processes before the package installer reads it as root.
  const auto failed = elevation.install_package_elevated(
      {update.extract_path, update.signature, update.version}, package.data, stop);
  if (!failed) {
    remove_kept_packages(folder, "");
    return {};
  }
  if (failed->no_installer || failed->no_elevation) {
    return keep_for_the_user(folder, update.version, package.data, failed->no_installer);
  }
  return failed->error;
}

}  // namespace talvorin::update
