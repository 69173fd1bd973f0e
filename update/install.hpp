#pragma once
// Puts a verified update archive in place of the installed bundle.
//
// The archive is unpacked into a fresh directory in the system's temporary
// directory, then swapped with the bundle in one step where the system can
// exchange two paths, so that the bundle's location is never empty. Without
// that, the bundle is renamed aside and put back if the new one cannot follow.
// When the temporary directory is on another file system, the archive is
// unpacked again next to the bundle and swapped from there. A bundle the user
// may not replace is moved by the elevation seam.

#include <cstdint>
#include <filesystem>
#include <span>

#include "support/result.hpp"
#include "update/elevate.hpp"
#include "update/os_calls.hpp"
#include "update/update.hpp"

namespace talvorin::update {

inline constexpr std::string_view kBackupPrefix = "talvorin-backup-";
inline constexpr std::string_view kExtractPrefix = "talvorin-extract-";
// Hidden work directory next to the bundle, used when the temporary directory
// lies on another file system.
inline constexpr std::string_view kStagePrefix = ".talvorin-update-";

// Checks the archive against the update's public key and signature.
Result<void> verify_update(const Update& update, std::span<const std::uint8_t> archive);

// Verifies, then installs into `update.extract_path`. Nothing touches the disk
// before the signature has been verified.
Result<void> install_update(const Update& update, std::span<const std::uint8_t> archive,
                            ElevationSeam& elevation, OsCalls& os = system_os_calls());

// Installs an archive that has already been verified.
Result<void> install_bundle(std::span<const std::uint8_t> archive,
                            const std::filesystem::path& location, ElevationSeam& elevation,
                            OsCalls& os = system_os_calls());

}  // namespace talvorin::update
