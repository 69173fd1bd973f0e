#pragma once
// The privileged installation, for a bundle that the user may not replace.
//
// The user's process hands the archive bytes, with the signature text and the
// offered version, to a privileged copy of the program (pkexec on Linux; the
// system's AppleScript facility on macOS). That step trusts nothing the user
// can touch: it verifies the signature itself against the compiled key,
// unpacks into a directory it creates next to the bundle and swaps it in.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace talvorin::update {

inline constexpr std::string_view kElevatedMoveFailed = "Failed to move the new app into place";

// The argument that makes the program the privileged installer.
inline constexpr std::string_view kPrivilegedInstallArgument = "--talvorin-privileged-install";

// The same for a package-managed installation: the request carries a package
// for the system's package installer instead of an archive (privileged.hpp).
inline constexpr std::string_view kPrivilegedPackageArgument =
    "--talvorin-privileged-package-install";

// How the privileged installer ends: 0 installed; kPrivilegedFailed with its
// message on standard output; kPrivilegedNoInstaller when no package
// installer answers on the system. pkexec's own refusals are 126 and 127.
inline constexpr int kPrivilegedFailed = 1;
inline constexpr int kPrivilegedNoInstaller = 3;

// One single-quoted shell word; each ' becomes '\''.
std::string shell_quote(std::string_view text);

// What the privileged step is asked to install. It never downgrades, and it
// replaces only the bundle it was started from, which `location` must name.
struct PrivilegedRequest {
  std::filesystem::path location;  // the bundle to replace
  std::string signature;           // base64 text of the minisign signature file
  std::string version;             // the offered version the signature must name
};

// One JSON line with the request, then the archive bytes to the end.
std::vector<std::uint8_t> encode_privileged_request(const PrivilegedRequest& request,
                                                    std::span<const std::uint8_t> archive);

struct DecodedRequest {
  PrivilegedRequest request;
  std::span<const std::uint8_t> archive;  // within the decoded bytes
};

// Reads what encode_privileged_request wrote; anything else fails with
// "The installation request is malformed".
Result<DecodedRequest> decode_privileged_request(std::span<const std::uint8_t> bytes);

class ElevationSeam {
 public:
  virtual ~ElevationSeam() = default;
  // Runs the privileged installation. A refused or cancelled prompt fails with
  // kElevatedMoveFailed; a failure of the privileged step with its message.
  virtual Result<void> install_elevated(const PrivilegedRequest& request,
                                        std::span<const std::uint8_t> archive) = 0;
};

// Starts `program` (the installed executable) through pkexec with
// kPrivilegedInstallArgument and writes the request to its standard input.
std::unique_ptr<ElevationSeam> platform_elevation(std::filesystem::path program);

// The same through another pkexec: a test's stand-in for the one the system
// installs, which needs a desktop's authentication agent.
std::unique_ptr<ElevationSeam> pkexec_elevation(std::filesystem::path program,
                                                std::filesystem::path pkexec);

}  // namespace talvorin::update
