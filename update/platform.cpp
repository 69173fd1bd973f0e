/*
 * Works out which build is running and what kind of update suits it. this_build joins the
 * compiled-in system and processor names with an installer kind, found by looking at the bundle
 * around the executable. That lookup rests on install_location, which accepts a path only by its
 * directory names and the files present. Nothing is cached, so each call reads the file system
 * again.
 */
#include "update/platform.hpp"

#include <system_error>

#include "update/bundle_tree.hpp"
#include "update/package_install.hpp"

namespace talvorin::update {
namespace {

constexpr const char* kOs =
#if defined(__APPLE__)
    "darwin";
#elif defined(_WIN32)
    "windows";
#else
    "linux";
#endif

constexpr const char* kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    "x86";
#elif defined(__arm__) || defined(_M_ARM)
        "arm";
#else
#error "unsupported processor architecture"
#endif

// Every failure on the way gives "app", as does a package format other than "deb". This only picks
// the kind: replace_bundle reads the format itself and refuses a package-managed bundle.
std::string installer_kind(const Result<std::filesystem::path>& executable) {
  if (!executable) return "app";
  auto bundle = install_location(*executable);
  if (!bundle) return "app";
  auto parent = open_parent_no_follow(*bundle);
  if (!parent) return "app";
  const UniqueFd dir = open_directory_at(parent->get(), bundle->filename().c_str());
  if (!dir.valid()) return "app";
  return package_format(dir.get()) == kDebianPackage ? std::string(kDebianPackage) : "app";
}

}  // namespace

BuildFacts this_build(std::string version, Result<std::filesystem::path> executable) {
  std::string kind = installer_kind(executable);
  return BuildFacts{std::move(version), kOs, kArch, std::move(kind), std::move(executable)};
}

Result<std::filesystem::path> running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  return path;
}

Result<std::filesystem::path> install_location(const std::filesystem::path& executable) {
  const std::filesystem::path macos = executable.parent_path();
  if (executable.empty() || !executable.has_filename() || macos.empty() || macos == executable) {
    return fail("Failed to determine updater package extract path.");
  }
  const std::filesystem::path contents = macos.parent_path();
  const std::filesystem::path bundle = contents.parent_path();
  std::error_code error;
  // For /opt/X.app/Contents/MacOS/x the bundle is /opt/X.app. For /Contents/MacOS/x it would be
  // "/", which has no relative path and is refused, so the root directory is not taken for a
  // bundle.
  const bool in_bundle = macos.filename() == "MacOS" && contents.filename() == "Contents" &&
                         bundle.has_relative_path() &&
                         std::filesystem::is_regular_file(executable, error) &&
                         std::filesystem::is_regular_file(contents / "Info.plist", error);
  if (!in_bundle) {
    return fail("The program is not running from an installed application bundle (" +
                executable.string() +
                " is not in a bundle's Contents/MacOS next to Contents/Info.plist), so it "
                "cannot update itself.");
  }
  return bundle;
}

}  // namespace talvorin::update
