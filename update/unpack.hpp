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
//
// The unpacked size and the number of entries are capped, and the free space
// of the file system is read before the first file is written, so that even a
// signed archive cannot fill the disk (for root, its reserved blocks too).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "support/result.hpp"

namespace talvorin::update {

inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{4} << 30;
inline constexpr std::size_t kMaxUnpackedEntries = 100'000;

struct UnpackOptions {
  // Every created entry is given this owner (a root installation).
  std::optional<std::pair<uid_t, gid_t>> owner;
  // Permission bits that may survive from the archive.
  mode_t mode_mask = 0777;
  // The files' sizes together, as the archive declares them (sparse files
  // count in full), and the number of entries.
  std::uint64_t max_bytes = kMaxUnpackedBytes;
  std::size_t max_entries = kMaxUnpackedEntries;
  // Where the bundle is unpacked, as the message about free space names it.
  std::string destination;
};

struct Unpacked {
  std::size_t entries = 0;  // files, directories and links created below the top
  std::uint64_t bytes = 0;  // the files' declared sizes together
};

// The bundle's top directory gets the archive's mode for it, or 0755 when the
// archive has no entry of its own for it.
Result<Unpacked> unpack_bundle(std::span<const std::uint8_t> archive,
                               const std::filesystem::path& into);

// Unpacks below the open directory `into`, never by its path.
Result<Unpacked> unpack_bundle(std::span<const std::uint8_t> archive, int into,
                               const UnpackOptions& options);

// "12 KiB", "3.5 MiB", "4.0 GiB": sizes as the messages give them.
std::string readable_size(std::uint64_t bytes);

}  // namespace talvorin::update
