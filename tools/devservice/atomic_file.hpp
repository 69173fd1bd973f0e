#pragma once
// Whole-file reads and crash-safe whole-file writes.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace talvorin::devservice {

// Writes to a temporary file in the same directory, flushes it to disk and
// renames it over `path`, so a reader sees either the old or the new content.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace talvorin::devservice
