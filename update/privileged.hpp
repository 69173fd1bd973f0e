#pragma once
// The privileged installer: the program started as root with
// kPrivilegedInstallArgument. It reads one request (elevate.hpp) from a file
// descriptor, verifies the archive against the compiled key and installs it
// as a root-owned bundle in place of the bundle it was started from, and of
// nothing else. It takes neither the location nor the permission to go back
// to an older version from the request: only a newer signed release than its
// own version is installed. Everything it writes is reached through
// directories it opened without following links.
//
// Started with kPrivilegedPackageArgument instead, it reads the same request
// with a package in place of the archive, verifies exactly those bytes, writes
// them into a fresh folder that only root may enter and has the system's
// package installer install that copy, which it then removes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/result.hpp"
#include "update/os_calls.hpp"
#include "update/package_install.hpp"
#include "update/update.hpp"

namespace talvorin::update {

// Where the privileged installer keeps its copies of packages.
inline constexpr const char* kPackageCopies = "/var/cache/talvorin";

struct PrivilegedConfig {
  std::string_view pubkey;           // the compiled minisign public key
  std::string_view running_version;  // the compiled version of this program
  std::filesystem::path bundle;      // the bundle this program was started from
  // Made with mode 0700 when missing; a package is copied only into a folder
  // that no one but this process's user may enter or change.
  std::filesystem::path package_copies = kPackageCopies;
  std::uint64_t max_bytes = kMaxArchiveBytes;  // a larger archive or package is refused
};

// The swap goes through `os`, as the user's own installation's does.
Result<void> run_privileged_install(int input, const PrivilegedConfig& config,
                                    OsCalls& os = system_os_calls());

// The package mode; nullopt once `installer` has installed the copy.
std::optional<PackageInstallFailure> run_privileged_package_install(
    int input, const PrivilegedConfig& config, PackageInstallerSeam& installer);

}  // namespace talvorin::update
