#pragma once
// Installations that the system's package manager owns. The package marks its
// bundle with Contents/Resources/package-format ("deb"). Such a bundle is
// never replaced in place, where the package manager would no longer know its
// files: the update is a package of the same format, verified under the same
// rules as an archive, kept in the user's cache and handed to the system's
// package installer, which asks for the password itself.

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "support/result.hpp"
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
};

class PackageInstallerSeam {
 public:
  virtual ~PackageInstallerSeam() = default;
  // Installs the package file; nullopt once it is installed. A stop request
  // ends the wait, not an installation the system has begun.
  virtual std::optional<PackageInstallFailure> install_package(const std::filesystem::path& package,
                                                               std::stop_token stop) = 0;
};

// PackageKit on the system bus.
std::unique_ptr<PackageInstallerSeam> system_package_installer();

// PackageKit on the message bus at `address`: a test's stand-in for the
// system's, which needs an administrator's password.
std::unique_ptr<PackageInstallerSeam> packagekit_installer(std::string address);

// Where verified update packages are kept until installed.
std::filesystem::path package_folder();

// Verifies the package as any update archive, keeps it in `folder` as
// talvorin_<version>_<arch>.deb in place of earlier ones, and installs it.
// Where no package installer runs, the failure names the command that
// installs the kept file.
Result<void> install_package_update(const Update& update, minisign::SignedBytes package,
                                    const std::filesystem::path& folder,
                                    PackageInstallerSeam& installer, std::stop_token stop);

}  // namespace talvorin::update
