#pragma once
// Whole-file reads, crash-safe whole-file writes and copies, and durable appends.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace talvorin::devservice {

// Writes to a temporary file in the same directory, flushes it to disk and
// renames it over `path`, so a reader sees either the old or the new content.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
// The same for a copy of the file at `from`, which is never held whole in memory.
Result<void> copy_file_atomically(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

Result<std::string> read_whole_file(const std::filesystem::path& path);

// A file that grows by appends, each on disk before it is reported done. A
// failed append is cut off again, so the file never ends in part of one
// append with a later one after it.
class AppendFile {
 public:
  AppendFile() = default;

  // Opens an existing file to append after its first `keep` bytes; anything
  // beyond them, the end of an append that a crash interrupted, is cut off.
  static Result<AppendFile> open(const std::filesystem::path& path, std::uint64_t keep);

  // False once an append failed and could not be cut off: what the file ends
  // in is then unknown, and nothing may follow it.
  bool is_open() const { return fd_.valid(); }
  std::uint64_t size() const { return size_; }

  Result<void> append(std::string_view bytes);

 private:
  AppendFile(std::filesystem::path path, UniqueFd fd, std::uint64_t size);

  std::filesystem::path path_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace talvorin::devservice
