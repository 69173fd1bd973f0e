#pragma once
// Puts an update archive in place of the installed bundle: the one procedure
// of the user's own installation and of the privileged installer.
//
// The archive is unpacked into "new" inside a work directory next to the
// bundle, which the installation holds locked from its creation to its
// removal, so that another process's start-up sweep leaves it alone. Before
// the swap the unpacked tree must be whole: every entry the unpacking made is
// there, it is this application's bundle, and its program can start here.
// The swap exchanges the two in one step where the file system can;
// otherwise the bundle is renamed aside into the work directory and put back
// if the new one cannot follow. Every step goes through open directories, and
// the installed bundle's identity is checked again before its old tree is
// removed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "support/result.hpp"
#include "update/os_calls.hpp"
#include "update/unpack.hpp"

namespace talvorin::update {

// Work directories next to the bundle: this prefix and six letters and digits.
inline constexpr std::string_view kStagePrefix = ".talvorin-update-";

struct ReplaceFailure {
  Error error;
  // Permission was denied at the work directory or the swap, before the
  // bundle changed: an installation with more rights may succeed.
  bool denied = false;
};

// Replaces the bundle at `location` by the (verified) archive's; nullopt when
// it is in place. `unpack` gives the owner and the modes of what is written.
std::optional<ReplaceFailure> replace_bundle(const std::filesystem::path& location,
                                             std::span<const std::uint8_t> archive,
                                             const UnpackOptions& unpack, OsCalls& os);

// Removes the work directories next to the bundle at `location` that no
// running installation holds: those that an interrupted one left.
void remove_stale_staging(const std::filesystem::path& location);

}  // namespace talvorin::update
