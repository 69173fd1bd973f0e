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

#include <cstdint>
#include <filesystem>
#include <span>

#include "support/result.hpp"

namespace talvorin::update {

Result<void> unpack_bundle(std::span<const std::uint8_t> archive,
                           const std::filesystem::path& into);

}  // namespace talvorin::update
