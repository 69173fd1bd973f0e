#pragma once
// Installations that the system's package manager owns. The package marks its
// bundle with Contents/Resources/package-format ("deb"). Such a bundle is
// never replaced in place, where the package manager would no longer know its
// files: the update is a package of the same format, verified under the same
// rules as an archive. The package installer reads files as root long after
// they were named, so the user's side never names a file of its own: the
// package's bytes go to the privileged installer (privileged.hpp), which
// verifies them again and hands on a copy that only root can change.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "update/elevate.hpp"
#include "update/minisign.hpp"
#include "update/update.hpp"

namespace talvorin::update {

inline constexpr const char* kPackageFormatFile = "Contents/Resources/package-format";

// The installer kind of a package-managed bundle; also the feed's platform
// suffix for its updates ("linux-x86_64-deb").
inline constexpr std::string_view kDebianPackage = "deb";

// The package format named by the bundle open as `bundle`; nullopt for a
// bundle that the user installed.
std::optional<std::string> package_format(int bundle);

struct PackageInstallFailure {
  Error error;
  bool no_installer = false;  // no package installer answers on this system
  bool no_elevation = false;  // nothing on this system asks for the administrator's password
};

class PackageInstallerSeam {
 public:
  virtual ~PackageInstallerSeam() = default;
  // Whether a package installer answers, or would be started, on this
  // system: asked before the administrator's password is.
  virtual bool available() = 0;
  // Installs the package file; nullopt once it is installed. A stop request
  // ends the wait, not an installation the system has begun.
  virtual std::optional<PackageInstallFailure> install_package(const std::filesystem::path& package,
                                                               std::stop_token stop) = 0;
};

class PackageElevationSeam {
 public:
  virtual ~PackageElevationSeam() = default;
  // Hands the package to the privileged installer, which verifies it and has
  // its own copy installed; nullopt once it is installed. A refused or
  // cancelled prompt fails with kElevatedMoveFailed. A stop request ends the
  // wait, not an installation the privileged side has begun.
  virtual std::optional<PackageInstallFailure> install_package_elevated(
      const PrivilegedRequest& request, std::span<const std::uint8_t> package,
      std::stop_token stop) = 0;
};

// Starts `program` (the installed executable) through pkexec with
// kPrivilegedPackageArgument and writes the request to its standard input.
std::unique_ptr<PackageElevationSeam> platform_package_elevation(std::filesystem::path program);

// The same through another pkexec, as pkexec_elevation.
std::unique_ptr<PackageElevationSeam> pkexec_package_elevation(std::filesystem::path program,
                                                               std::filesystem::path pkexec);

// PackageKit on the system bus.
std::unique_ptr<PackageInstallerSeam> system_package_installer();

// PackageKit on the message bus at `address`: a test's stand-in for the
// system's, which needs an administrator's password.
std::unique_ptr<PackageInstallerSeam> packagekit_installer(std::string address);

// Where a verified update package is kept for the user to install when the
// program cannot.
std::filesystem::path package_folder();

// Verifies the package as any update archive and hands its bytes to the
// privileged installer. Where no package installer runs, or nothing asks for
// the administrator's password, the package is kept in `folder` as
// talvorin_<version>.deb in place of earlier ones, and the failure names the
// command that installs it.
Result<void> install_package_update(const Update& update, minisign::SignedBytes package,
                                    const std::filesystem::path& folder,
                                    PackageInstallerSeam& installer,
                                    PackageElevationSeam& elevation, std::stop_token stop);

}  // namespace talvorin::update
