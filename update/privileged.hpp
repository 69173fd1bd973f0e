#pragma once
// The privileged installer: the program started as root with
// kPrivilegedInstallArgument. It reads one request (elevate.hpp) from a file
// descriptor, verifies the archive against the compiled key and installs it
// as a root-owned bundle in place of the bundle it was started from, and of
// nothing else. It takes neither the location nor the permission to go back
// to an older version from the request: only a newer signed release than its
// own version is installed. Everything it writes is reached through
// directories it opened without following links.

#include <filesystem>
#include <string_view>

#include "support/result.hpp"
#include "update/os_calls.hpp"

namespace talvorin::update {

struct PrivilegedConfig {
  std::string_view pubkey;           // the compiled minisign public key
  std::string_view running_version;  // the compiled version of this program
  std::filesystem::path bundle;      // the bundle this program was started from
};

// The swap goes through `os`, as the user's own installation's does.
Result<void> run_privileged_install(int input, const PrivilegedConfig& config,
                                    OsCalls& os = system_os_calls());

}  // namespace talvorin::update
