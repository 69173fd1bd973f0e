#pragma once
// The privileged installer: the program started as root with
// kPrivilegedInstallArgument. It reads one request (elevate.hpp) from a file
// descriptor, verifies the archive against the compiled key and installs it
// as a root-owned bundle. Everything it writes is reached through directories
// it opened without following links, below a work directory it created.

#include <string_view>

#include "support/result.hpp"

namespace talvorin::update {

struct PrivilegedConfig {
  std::string_view pubkey;           // the compiled minisign public key
  std::string_view running_version;  // the compiled version of this program
};

Result<void> run_privileged_install(int input, const PrivilegedConfig& config);

}  // namespace talvorin::update
