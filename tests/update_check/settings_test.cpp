/*
 * Checks what has to hold before an update is attempted: which endpoint lists the settings accept,
 * which executables count as running from an installed bundle, and what the build reports about
 * itself. The tests do not depend on one another, and the bundle trees they need are built in
 * temporary directories. Refusals are compared by message text, so rewording an error in the
 * updater means changing it here too.
 */
#include "update/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/update_check/feed_server.hpp"
#include "update/platform.hpp"

namespace talvorin::update {
namespace {

using testing::TempBundle;
using testing::TempDir;

constexpr const char* kInsecure =
    "The configured updater endpoint must use a secure protocol like `https`.";

TEST(updater_settings, every_endpoint_must_be_https) {
  struct Row {
    std::vector<std::string> endpoints;
    const char* message;  // nullptr: valid
  };
  // An empty list passes, so having no endpoint is valid. One plain http entry refuses the whole
  // list even behind a good https one, and `httpsx` shows that the scheme must match as a whole,
  // not by its first letters.
  const Row rows[] = {
      {{}, nullptr},
      {{"https://releases.example.com/latest.json"}, nullptr},
      {{"https://a.example.com/{{target}}/{{arch}}/{{current_version}}"}, nullptr},
      {{"http://releases.example.com/latest.json"}, kInsecure},
      {{"https://a.example.com/x", "http://b.example.com/x"}, kInsecure},
      {{"ftp://releases.example.com/latest.json"}, kInsecure},
      {{"file:///tmp/latest.json"}, kInsecure},
      {{"httpsx://releases.example.com/latest.json"}, kInsecure},
  };
  for (const auto& row : rows) {
    auto valid = validate_settings(UpdaterSettings{row.endpoints, "key", ""});
    if (row.message == nullptr) {
      EXPECT_TRUE(valid.ok()) << (row.endpoints.empty() ? "" : row.endpoints.back()) << ": "
                              << valid.error().message;
    } else {
      ASSERT_FALSE(valid.ok()) << row.endpoints.back();
      EXPECT_EQ(valid.error().message, row.message);
    }
  }
  // Text that is no URL gets a different error, which quotes the input. Only the part up to the
  // colon is compared, which leaves the parser's own reason free to change.
  auto unparsable = validate_settings(UpdaterSettings{{"not a url"}, "key", ""});
  ASSERT_FALSE(unparsable.ok());
  EXPECT_TRUE(unparsable.error().message.starts_with("invalid URL \"not a url\": "))
      << unparsable.error().message;
}

TEST(install_location, only_a_real_bundle_qualifies) {
  const TempBundle bundle;
  auto found = install_location(bundle.executable());
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(*found, bundle.bundle());

  // This tree copies the Contents/MacOS layout of a bundle, to show that directory names alone are
  // not enough.
  const TempDir loose;
  std::filesystem::create_directories(loose.path() / "build" / "Contents" / "MacOS");
  std::ofstream(loose.path() / "build" / "talvorin") << "x";
  std::ofstream(loose.path() / "build" / "Contents" / "MacOS" / "talvorin") << "x";
  const std::filesystem::path refused[] = {
      loose.path() / "build" / "talvorin",                         // a build folder
      "/usr/bin/talvorin",                                         // installed without a bundle
      loose.path() / "build" / "Contents" / "MacOS" / "talvorin",  // no Info.plist
      bundle.bundle() / "Contents" / "MacOS" / "missing",          // not the running executable
  };
  for (const auto& executable : refused) {
    auto location = install_location(executable);
    ASSERT_FALSE(location.ok()) << executable;
    EXPECT_TRUE(location.error().message.starts_with(
        "The program is not running from an installed application bundle"))
        << location.error().message;
  }
  // Paths this short leave no bundle directory to find above them, which gives a different message
  // from a path that is merely in the wrong place.
  for (const std::filesystem::path executable : {"", "/", "talvorin"}) {
    auto location = install_location(executable);
    ASSERT_FALSE(location.ok()) << executable;
    EXPECT_EQ(location.error().message, "Failed to determine updater package extract path.");
  }
}

TEST(build_facts, name_this_platform) {
  const BuildFacts facts = this_build("0.1.6", std::filesystem::path("/x"));
  EXPECT_EQ(facts.version, "0.1.6");
  EXPECT_EQ(facts.installer_kind, "app");
  EXPECT_TRUE(facts.os == "linux" || facts.os == "darwin" || facts.os == "windows") << facts.os;
  EXPECT_TRUE(facts.arch == "x86" || facts.arch == "x86_64" || facts.arch == "arm" ||
              facts.arch == "aarch64")
      << facts.arch;
  auto self = running_executable();
  ASSERT_TRUE(self.ok()) << self.error().message;
  EXPECT_TRUE(self->is_absolute());
  // Compares the files, not the spelling of their paths, so symbolic links on the way do not
  // matter.
  EXPECT_TRUE(std::filesystem::equivalent(*self, "/proc/self/exe"));
}

}  // namespace
}  // namespace talvorin::update
