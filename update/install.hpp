#pragma once
// Verifies an update archive and puts it in place of the installed bundle
// (replace.hpp). A bundle the user may not replace goes to the privileged
// installer (elevate.hpp), which verifies and unpacks the archive again on
// its own.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "support/result.hpp"
#include "update/elevate.hpp"
#include "update/minisign.hpp"
#include "update/os_calls.hpp"
#include "update/replace.hpp"
#include "update/update.hpp"

namespace talvorin::update {

// What the archive must prove before anything of it is unpacked.
struct ReleaseCheck {
  std::string_view pubkey;           // base64 text of the minisign public-key file
  std::string_view signature;        // base64 text of the minisign signature file
  std::string_view version;          // the offered version
  std::string_view current_version;  // the running version
  bool allow_downgrades = false;
};

// The signature must hold, and its trusted comment must name the offered
// version as "version:<version>", newer than the running one unless
// downgrades were asked for.
Result<void> verify_release(minisign::SignedBytes archive, const ReleaseCheck& check);

// verify_release for a held update.
Result<void> verify_update(const Update& update, minisign::SignedBytes archive);

// Verifies, then installs into `update.extract_path`. Nothing touches the disk
// before the signature has been verified.
Result<void> install_update(const Update& update, minisign::SignedBytes archive,
                            ElevationSeam& elevation, OsCalls& os = system_os_calls());

// Installs an archive that has already been verified.
Result<void> install_bundle(const Update& update, std::span<const std::uint8_t> archive,
                            ElevationSeam& elevation, OsCalls& os = system_os_calls());

}  // namespace talvorin::update
