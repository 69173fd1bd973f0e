#pragma once
// The privileged move, for a bundle that the user may not replace. The shell
// command is built here as plain text; the seam runs it with administrator
// rights (the system's AppleScript facility on macOS, pkexec on Linux).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace talvorin::update {

inline constexpr std::string_view kElevatedMoveFailed = "Failed to move the new app into place";

// One single-quoted shell word; each ' becomes '\''.
std::string shell_quote(std::string_view text);

// Paths of one privileged move. `staged` and `moved_aside` are fresh names
// next to `location`, so the final two steps are renames on one file system.
struct PrivilegedMove {
  std::filesystem::path extracted;
  std::filesystem::path location;
  std::filesystem::path staged;
  std::filesystem::path moved_aside;
};

// Moves the new bundle next to the old one, moves the old one aside, renames
// the new one into place and only then deletes the old one. Any failing step
// puts the old bundle back, so the location is never left empty.
std::string privileged_move_command(const PrivilegedMove& move);

// do shell script "<command>" with administrator privileges, with every
// backslash and double quote of the command escaped by a backslash.
std::string applescript_statement(std::string_view shell_command);

class ElevationSeam {
 public:
  virtual ~ElevationSeam() = default;
  // True when the command ran with administrator rights and exited with
  // status 0; false on any failure, refusal or cancel.
  virtual bool run_elevated(const std::string& shell_command) = 0;
};

// pkexec running /bin/sh -c on Linux.
std::unique_ptr<ElevationSeam> platform_elevation();

}  // namespace talvorin::update
