#pragma once
// Unpacks a gzip-compressed tar archive (ustar, GNU or PAX) of an application
// bundle from memory into an existing empty directory. The first component of
// every entry path is dropped, so the bundle's top-level name does not matter.
//
// Only regular files, directories and symbolic links are unpacked; files keep
// the low nine permission bits and the modification time. An entry that is
// absolute, climbs out with "..", would be written through a symbolic link, is
// a hard link or is any other kind of node ends the unpacking with an error:
// a signed archive holding such an entry is broken, not something to repair.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "support/result.hpp"

namespace talvorin::update {

struct UnpackOptions {
  // Every created entry is given this owner (a root installation).
  std::optional<std::pair<uid_t, gid_t>> owner;
  // Permission bits that may survive from the archive.
  mode_t mode_mask = 0777;
};

// The bundle's top directory gets the archive's mode for it, or 0755 when the
// archive has no entry of its own for it.
Result<void> unpack_bundle(std::span<const std::uint8_t> archive,
                           const std::filesystem::path& into);

// Unpacks below the open directory `into`, never by its path.
Result<void> unpack_bundle(std::span<const std::uint8_t> archive, int into,
                           const UnpackOptions& options);

}  // namespace talvorin::update
