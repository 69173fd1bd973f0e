/*
 * Unpacks a compressed tar archive below an open directory, dropping the first component of every
 * entry path. InflateAhead supplies the tar stream, libarchive splits it into entries, and each
 * entry is checked, counted against the Budget and written relative to a parent directory that
 * open_parent reaches without following links. Directory modes, owners and times are held back as
 * fixups and applied after the last entry. The first failure ends the unpacking and leaves what
 * was already written in place, so the tree is complete only when a result is returned.
 */
#include "update/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/unique_fd.hpp"
#include "update/inflate_ahead.hpp"
#include "update/os_calls.hpp"

namespace talvorin::update {
namespace {

// libarchive leaves the text empty for some failures.
std::string archive_message(archive* reader) {
  if (const char* text = archive_error_string(reader)) return text;
  return "The update archive could not be read (error " + std::to_string(archive_errno(reader)) +
         ")";
}

struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadDeleter>;

// Hands libarchive the tar stream block by block as the inflating thread
// produces it; the tar reader and the file writes run meanwhile.
la_ssize_t read_inflated(archive* reader, void* client, const void** buffer) {
  auto block = static_cast<InflateAhead*>(client)->next();
  if (!block) {
    // The message passes through "%s" so that a percent sign in it is not taken as a format.
    // archive_message reads it back from the reader when the failed libarchive call returns.
    archive_set_error(reader, EIO, "%s", block.error().message.c_str());
    return ARCHIVE_FATAL;
  }
  *buffer = block->data();
  // libarchive takes a size of zero as the end of the input.
  return static_cast<la_ssize_t>(block->size());
}

using Components = std::vector<std::string>;

// What a directory still needs once everything is inside it. An empty path stands for the top
// directory itself; the mode is kept as the archive gives it and masked only when applied.
struct DirectoryFixup {
  Components path;
  mode_t mode;
  timespec mtime;
  bool has_mtime;
};

// The path is quoted as the archive spells it, first component included, as in "Archive entry
// App/../x leads outside the extraction directory".
Error entry_error(std::string_view path, std::string_view why) {
  return fail("Archive entry " + std::string(path) + " " + std::string(why));
}

// What has been written so far, against the caps and the free space.
struct Budget {
  // Held by reference, so the options must outlive the budget.
  const UnpackOptions& options;
  std::uint64_t free_bytes;
  // Counts every header read, including repeats of one name and the top directory, whereas
  // done.entries counts only names newly created below the top.
  std::size_t headers = 0;
  Unpacked done;

  Result<void> take_entry() {
    if (++headers > options.max_entries) {
      return fail("The update holds more than " + std::to_string(options.max_entries) +
                  " entries, the most an update may have");
    }
    return {};
  }
  Result<void> take_bytes(std::uint64_t size) {
    // Compares with what is left instead of adding, so a huge declared size cannot overflow the
    // sum: with a cap of 100 and 60 done, 40 passes and 41 is refused. The min keeps the
    // subtraction from wrapping below zero.
    if (size > options.max_bytes - std::min(done.bytes, options.max_bytes)) {
      return fail("The update would unpack to more than " + readable_size(options.max_bytes) +
                  ", the most an update may take");
    }
    // The free space was measured once, before the first write, so it is compared with the total
    // so far. A file that replaces an earlier one is charged in full again.
    if (size > free_bytes - std::min(done.bytes, free_bytes)) {
      return fail("There is not enough free space to unpack the update" +
                  (options.destination.empty() ? std::string() : " in " + options.destination) +
                  ": " + readable_size(free_bytes) + " are free, and the update needs more");
    }
    done.bytes += size;
    return {};
  }
};

// The space on the file system of `dir` that unprivileged users may fill:
// root too leaves the blocks kept in reserve alone.
Result<std::uint64_t> free_space(int dir) {
  struct statvfs st;
  if (::fstatvfs(dir, &st) != 0) return fail(os_message(errno));
  // Widened before multiplying, so that the product is computed in 64 bits: 1000 blocks of 4096
  // bytes give 4096000.
  return std::uint64_t{st.f_bavail} * st.f_frsize;
}

// Splits an entry path and drops its first component. Security-critical: an
// absolute path or any ".." component is refused here, before anything is
// created for the entry.
Result<Components> target_components(std::string_view path) {
  // "App/Contents//MacOS/./tool" becomes Contents, MacOS, tool. "App" and "App/" both become an
  // empty list, which unpack_bundle takes as the top directory.
  if (path.starts_with('/')) return entry_error(path, "has an absolute path");
  Components parts;
  bool first = true;
  std::size_t start = 0;
  // A trailing slash leaves start equal to the size, which gives one last empty part; after a part
  // that reaches the end, start is size + 1 and the loop stops.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (first) {
      first = false;
      continue;
    }
    if (part.empty() || part == ".") continue;
    if (part == "..") return entry_error(path, "leads outside the extraction directory");
    parts.emplace_back(part);
  }
  return parts;
}

// Opens the directory `parts[0..count)` below `root` without following any
// symbolic link. With a budget, missing directories are created on the way
// and counted; without one, a missing directory is an error.
Result<UniqueFd> open_parent(int root, const Components& parts, std::size_t count,
                             std::string_view entry_path, Budget* create) {
  // Works on a duplicate because current is replaced at each level, and the caller's descriptor
  // must stay open.
  UniqueFd current(::dup(root));
  if (!current.valid()) return fail(os_message(errno));
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    // O_NOFOLLOW: an earlier entry may have planted a link here.
    int fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create != nullptr) {
      // For archives that name a file before, or without, its directory. EEXIST means that
      // something took the name since the open failed, and the second open decides whether it is a
      // directory.
      if (::mkdirat(current.get(), name, 0755) == 0) {
        ++create->done.entries;
      } else if (errno != EEXIST) {
        return fail(os_message(errno));
      }
      fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // O_NOFOLLOW together with O_DIRECTORY can report a link as either error; ENOTDIR also
      // covers an ordinary file in the middle of the path.
      if (errno == ELOOP || errno == ENOTDIR) {
        return entry_error(entry_path, "would be written through a symbolic link or a file");
      }
      return fail(os_message(errno));
    }
    current = UniqueFd(fd);
  }
  return current;
}

// Removes a non-directory that an earlier entry of the same name left, as tar
// does; a directory in the way is an error.
Result<void> clear_name(int dir, const char* name, std::string_view entry_path) {
  // Callers come here after EEXIST. The name is examined without following it, so a link is
  // removed itself and its target is left alone.
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_message(errno));
  if (S_ISDIR(st.st_mode)) return entry_error(entry_path, "would replace a directory");
  if (::unlinkat(dir, name, 0) != 0) return fail(os_message(errno));
  return {};
}

timespec entry_mtime(archive_entry* entry) {
  return timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
}

Result<void> write_file(archive* reader, archive_entry* entry, int dir, const char* name,
                        std::string_view entry_path, Budget& budget) {
  const UnpackOptions& options = budget.options;
  const la_int64_t declared = archive_entry_size(entry);
  if (declared < 0) return entry_error(entry_path, "has no size");
  // Charged from the declared size before the file exists, so an entry that is too large writes
  // nothing. The check on each block below holds the data to that size.
  if (auto taken = budget.take_bytes(static_cast<std::uint64_t>(declared)); !taken) return taken;
  // O_EXCL makes the file a new one, so nothing is written through an existing link or into an
  // existing file. It stays at 0600 until the contents are complete.
  int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    if (auto cleared = clear_name(dir, name, entry_path); !cleared) return cleared.error();
    fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else if (fd >= 0) {
    // Counted only when the name was free: a replacement removes one name and adds one, so the
    // number of entries in the tree is unchanged.
    ++budget.done.entries;
  }
  if (fd < 0) return fail(os_message(errno));
  UniqueFd file(fd);

  // Blocks come straight out of the decompressor; sparse entries arrive with
  // gaps, hence the offsets.
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    // libarchive's codes fall as severity rises, so only results worse than a warning end the
    // unpacking.
    if (status < ARCHIVE_WARN) return fail(archive_message(reader));
    // With 100 bytes declared, a block of 10 at offset 90 ends at 100 and passes, while one of 11
    // is refused.
    if (offset < 0 ||
        static_cast<std::uint64_t>(offset) + size > static_cast<std::uint64_t>(declared)) {
      return entry_error(entry_path, "holds more data than it declares");
    }
    const auto* bytes = static_cast<const char*>(block);
    while (size > 0) {
      // pwrite may take fewer bytes than asked, so the pointer, the remaining size and the offset
      // move on by what was written.
      const ssize_t written = ::pwrite(file.get(), bytes, size, offset);
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail(os_message(errno));
      }
      bytes += written;
      size -= static_cast<size_t>(written);
      offset += written;
    }
  }
  // Gives a sparse file its full length when it ends in a gap: with 100 declared and the last
  // block ending at 60, the last 40 bytes read as zeros.
  if (::ftruncate(file.get(), declared) != 0) return fail(os_message(errno));
  // The owner goes before the mode because a change of owner can clear mode bits.
  if (options.owner && ::fchown(file.get(), options.owner->first, options.owner->second) != 0) {
    return fail(os_message(errno));
  }
  // Set-id and sticky bits never survive.
  if (::fchmod(file.get(), archive_entry_perm(entry) & options.mode_mask) != 0) {
    return fail(os_message(errno));
  }
  // The first time is the access time, which is left alone; the second is the modification time.
  // Set last, since writing and truncating would change it again.
  const timespec times[2] = {{0, UTIME_OMIT}, entry_mtime(entry)};
  if (archive_entry_mtime_is_set(entry) && ::futimens(file.get(), times) != 0) {
    return fail(os_message(errno));
  }
  return {};
}

Result<void> write_symlink(archive_entry* entry, int dir, const char* name,
                           std::string_view entry_path, Budget& budget) {
  const UnpackOptions& options = budget.options;
  const char* target = archive_entry_symlink(entry);
  if (target == nullptr) return entry_error(entry_path, "is a symbolic link without a target");
  // The target is stored as text and not resolved. Later entries cannot pass through the link,
  // because open_parent refuses links and write_file creates its files with O_EXCL.
  if (::symlinkat(target, dir, name) == 0) {
    ++budget.done.entries;
  } else {
    if (errno != EEXIST) return fail(os_message(errno));
    if (auto cleared = clear_name(dir, name, entry_path); !cleared) return cleared.error();
    if (::symlinkat(target, dir, name) != 0) return fail(os_message(errno));
  }
  // Acts on the link itself; following it would change the owner of whatever it points to.
  if (options.owner && ::fchownat(dir, name, options.owner->first, options.owner->second,
                                  AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(os_message(errno));
  }
  const timespec times[2] = {{0, UTIME_OMIT}, entry_mtime(entry)};
  if (archive_entry_mtime_is_set(entry) &&
      ::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(os_message(errno));
  }
  return {};
}

Result<void> make_directory(int dir, const char* name, std::string_view entry_path,
                            Budget& budget) {
  // Kept private until every entry is in; the archive's mode comes last so
  // that a read-only directory can still be filled.
  if (::mkdirat(dir, name, 0700) == 0) {
    ++budget.done.entries;
    return {};
  }
  if (errno != EEXIST) return fail(os_message(errno));
  // An existing directory is accepted, since open_parent may have made it for an earlier entry or
  // the archive may name it twice. It is not counted again, and its mode waits for the fixup.
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_message(errno));
  if (!S_ISDIR(st.st_mode)) return entry_error(entry_path, "would replace a file or a link");
  return {};
}

Result<void> apply_directory_fixups(int root, const std::vector<DirectoryFixup>& fixups,
                                    const UnpackOptions& options) {
  // Goes backwards so that, in an archive listing parents first, Contents/MacOS is finished before
  // Contents: a parent whose final mode denies search could no longer be passed through. The top
  // directory is the first fixup and so comes last.
  for (auto it = fixups.rbegin(); it != fixups.rend(); ++it) {
    // Security-critical: a directory that vanished meanwhile is not made again,
    // so that a tree emptied under the unpacking cannot pass for a bundle.
    std::string path;
    // Built only for messages: Contents and MacOS give "/Contents/MacOS".
    for (const auto& part : it->path) path += "/" + part;
    auto dir = open_parent(root, it->path, it->path.size(), path, nullptr);
    if (!dir) {
      return errno == ENOENT ? entry_error(path.empty() ? "/" : path,
                                           "disappeared while the update was unpacked")
                             : dir.error();
    }
    if (options.owner && ::fchown(dir->get(), options.owner->first, options.owner->second) != 0) {
      return fail(os_message(errno));
    }
    if (::fchmod(dir->get(), it->mode & options.mode_mask) != 0) return fail(os_message(errno));
    const timespec times[2] = {{0, UTIME_OMIT}, it->mtime};
    if (it->has_mtime && ::futimens(dir->get(), times) != 0) return fail(os_message(errno));
  }
  return {};
}

}  // namespace

// Sizes below 1 MiB are rounded down to whole KiB, so 1023 bytes read "0 KiB"; 1572864 bytes read
// "1.5 MiB", and from 1 GiB on the unit is GiB.
std::string readable_size(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  char text[32];
  if (bytes < kMiB) {
    std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes >> 10));
  } else if (bytes < (kMiB << 10)) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
  } else {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (kMiB << 10));
  }
  return text;
}

// Opens the directory once, refusing a link as its last component, and hands on the descriptor.
// The path itself is used further only to name the destination in the message about free space.
Result<Unpacked> unpack_bundle(std::span<const std::uint8_t> archive_bytes,
                               const std::filesystem::path& into) {
  UniqueFd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return fail(os_message(errno));
  UnpackOptions options;
  options.destination = into.string();
  return unpack_bundle(archive_bytes, root.get(), options);
}

Result<Unpacked> unpack_bundle(std::span<const std::uint8_t> archive_bytes, int into,
                               const UnpackOptions& options) {
  auto free_bytes = free_space(into);
  if (!free_bytes) return free_bytes.error();
  Budget budget{options, *free_bytes, 0, {}};

  // Declared before the reader, so that it is destroyed after it: the reader holds a pointer to
  // this stream as its callback data.
  InflateAhead tar_stream(archive_bytes);
  ArchiveReader reader(archive_read_new());
  if (!reader) return fail("Failed to create the archive reader");
  // Only the tar format is enabled and no decompression filter, because the stream arrives already
  // inflated.
  archive_read_support_format_tar(reader.get());
  if (archive_read_open(reader.get(), &tar_stream, nullptr, read_inflated, nullptr) != ARCHIVE_OK) {
    return fail(archive_message(reader.get()));
  }

  UniqueFd root(::dup(into));
  if (!root.valid()) return fail(os_message(errno));

  // The bundle's top directory, unless the archive names its own mode for it.
  std::vector<DirectoryFixup> fixups = {{{}, 0755, {}, false}};
  for (;;) {
    // The entry belongs to the reader and is reused for the next header, so the path taken from it
    // holds only for this round; the fixups keep copies.
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return fail(archive_message(reader.get()));

    // Counted before the entry is examined, so repeated names and the top directory use up the
    // limit too.
    if (auto taken = budget.take_entry(); !taken) return taken.error();
    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) return fail("Archive entry without a path");
    const std::string_view path(raw_path);
    auto parts = target_components(path);
    if (!parts) return parts.error();

    const mode_t type = archive_entry_filetype(entry);
    // Security-critical: only these three kinds are ever created.
    if (archive_entry_hardlink(entry) != nullptr) return entry_error(path, "is a hard link");
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return entry_error(path, "is neither a file, a directory nor a symbolic link");
    }

    if (parts->empty()) {
      if (type != AE_IFDIR)
        return entry_error(path, "would replace the bundle with a non-directory");
      // Replaces the default in place, so the top directory stays the first fixup and is still
      // applied last.
      fixups.front() = {{},
                        archive_entry_perm(entry),
                        entry_mtime(entry),
                        archive_entry_mtime_is_set(entry) != 0};
      continue;
    }

    // Every component but the last is the parent: for Contents/MacOS/tool, Contents and MacOS are
    // opened or created, and tool is left to the writer.
    auto parent = open_parent(root.get(), *parts, parts->size() - 1, path, &budget);
    if (!parent) return parent.error();
    const char* name = parts->back().c_str();
    Result<void> written;
    if (type == AE_IFREG) {
      written = write_file(reader.get(), entry, parent->get(), name, path, budget);
    } else if (type == AE_IFLNK) {
      written = write_symlink(entry, parent->get(), name, path, budget);
    } else {
      written = make_directory(parent->get(), name, path, budget);
      if (written) {
        // Recorded even when the directory already existed, so one that open_parent made with 0755
        // still gets the archive's mode.
        fixups.push_back({*parts, archive_entry_perm(entry), entry_mtime(entry),
                          archive_entry_mtime_is_set(entry) != 0});
      }
    }
    if (!written) return written.error();
  }
  // Must follow the last entry, because a final mode without write permission would stop files
  // from being created in the directory.
  if (auto fixed = apply_directory_fixups(root.get(), fixups, options); !fixed) {
    return fixed.error();
  }
  return budget.done;
}

}  // namespace talvorin::update
