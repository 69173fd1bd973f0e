#pragma once
// Facts of this build that the update check uses, and where the running
// application bundle lives.

#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace talvorin::update {

struct BuildFacts {
  std::string version;         // the running version
  std::string os;              // "linux", "darwin" or "windows"
  std::string arch;            // "x86", "x86_64", "arm" or "aarch64"
  // "app": a directory bundle with Contents/MacOS and Info.plist, which the
  // update replaces; "deb": such a bundle installed by a Debian package,
  // which the update is a package for (package_install.hpp).
  std::string installer_kind;
  Result<std::filesystem::path> executable;  // the running executable, or why it is unknown
};

// The facts of the build being compiled, with the given version and executable,
// and the installer kind of the bundle holding it.
BuildFacts this_build(std::string version, Result<std::filesystem::path> executable);

// The path of the running executable, from the operating system.
Result<std::filesystem::path> running_executable();

// The application bundle holding `executable`. Only a real bundle qualifies: the
// executable sits in {bundle}/Contents/MacOS next to {bundle}/Contents/Info.plist.
// An installation replaces this directory, so a program started from anywhere else
// (a build folder, /usr/bin) is refused rather than letting its folder be replaced.
Result<std::filesystem::path> install_location(const std::filesystem::path& executable);

}  // namespace talvorin::update
