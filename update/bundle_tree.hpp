#pragma once
// Directory trees reached through open descriptors, never by a path that
// someone could change meanwhile: opening without following links, removing
// without leaving the file system, counting, and telling this application's
// bundle from any other directory.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace talvorin::update {

// The directory `name` below `dir`; invalid (with errno set) when it is a
// symbolic link or no directory.
UniqueFd open_directory_at(int dir, const char* name);

// The parent of an absolute, normal path, opened one component at a time;
// any symbolic link on the way is refused.
Result<UniqueFd> open_parent_no_follow(const std::filesystem::path& location);

// The names in `dir` other than "." and "..".
Result<std::vector<std::string>> list_names(int dir);

// Removes everything below `dir`, never following a link. What another file
// system mounted below holds stays, and so do the directories leading to it.
// Goes on past a failure and answers the first one.
Result<void> empty_directory(int dir);

// Removes the directory `name` of `parent` with its contents, provided that
// `name` is still the directory open as `dir`.
void remove_directory_at(int parent, const std::string& name, int dir);

// The content of the plain file `name` below `dir`, reached without
// following a link at its end; refused above 1 MiB.
Result<std::string> read_plain_file(int dir, const char* name);

// How many files, directories and links are below `dir`.
Result<std::size_t> count_entries(int dir);

// The bundle identifier of this application.
std::string_view bundle_identifier();

// The executable every bundle of this application carries in Contents/MacOS.
inline constexpr std::string_view kBundleExecutable = "talvorin";

// `dir` must hold this application's bundle: Contents/Info.plist naming
// bundle_identifier() and Contents/MacOS/talvorin, both plain files reached
// without a link. `subject` opens the message, e.g. "The install location /x".
Result<void> check_bundle(int dir, std::string_view subject);

}  // namespace talvorin::update
