#include "update/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/update_check/feed_server.hpp"
#include "update/check.hpp"
#include "update/platform.hpp"

namespace talvorin::update {
namespace {

using nlohmann::json;
using testing::TempBundle;
using testing::TempDir;

constexpr const char* kInsecure =
    "The configured updater endpoint must use a secure protocol like `https`.";

TEST(updater_settings, every_endpoint_must_be_https) {
  struct Row {
    std::vector<std::string> endpoints;
    const char* message;  // nullptr: valid
  };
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
  EXPECT_TRUE(std::filesystem::equivalent(*self, "/proc/self/exe"));
}

TEST(check_options, are_read_from_the_argument_object) {
  auto empty = parse_check_options(json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->headers.empty());
  EXPECT_FALSE(empty->timeout || empty->proxy || empty->target || empty->allow_downgrades);

  auto full = parse_check_options(json::parse(R"({
      "headers": [["X-One", "1"], ["Accept", "text/plain"]], "timeout": 1500,
      "proxy": "http://127.0.0.1:3128", "target": "linux-aarch64", "allowDowngrades": true,
      "onEvent": "ignored"})"));
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full->headers, (HeaderList{{"X-One", "1"}, {"Accept", "text/plain"}}));
  EXPECT_EQ(full->timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(full->proxy, "http://127.0.0.1:3128");
  EXPECT_EQ(full->target, "linux-aarch64");
  EXPECT_TRUE(full->allow_downgrades);

  auto as_object =
      parse_check_options(json::parse(R"({"headers": {"X-Two": "2"}, "proxy": null})"));
  ASSERT_TRUE(as_object.ok());
  EXPECT_EQ(as_object->headers, (HeaderList{{"X-Two", "2"}}));
  EXPECT_FALSE(as_object->proxy.has_value());
}

TEST(check_options, wrong_types_are_refused) {
  struct Row {
    const char* arguments;
    const char* message_start;
  };
  const Row rows[] = {
      {R"([])", "invalid type for the check's options"},
      {R"({"headers": "X-One: 1"})", "invalid type for `headers`"},
      {R"({"headers": [["X-One"]]})", "invalid type for `headers`"},
      {R"({"headers": {"X-One": 1}})", "invalid type for `headers`"},
      {R"({"timeout": -1})", "invalid type for `timeout`"},
      {R"({"timeout": "10"})", "invalid type for `timeout`"},
      {R"({"proxy": 3128})", "invalid type for `proxy`"},
      {R"({"proxy": "no proxy here"})", "invalid URL"},
      {R"({"target": false})", "invalid type for `target`"},
      {R"({"allowDowngrades": "yes"})", "invalid type for `allowDowngrades`"},
  };
  for (const auto& row : rows) {
    auto options = parse_check_options(json::parse(row.arguments));
    ASSERT_FALSE(options.ok()) << row.arguments;
    EXPECT_TRUE(options.error().message.starts_with(row.message_start))
        << row.arguments << ": " << options.error().message;
  }
}

TEST(update_info, carries_the_held_update_and_its_handle) {
  Update update;
  update.version = "0.1.7";
  update.current_version = "0.1.6";
  update.raw_json = json::parse(R"({"version":"v0.1.7","zeta":1,"alpha":2})");
  EXPECT_EQ(update_info_json(update, 7), json::parse(R"({"rid":7,"currentVersion":"0.1.6",
      "version":"0.1.7","date":null,"body":null,
      "rawJson":{"version":"v0.1.7","zeta":1,"alpha":2}})"));
  EXPECT_EQ(update_info_json(update, 7)["rawJson"].dump(),
            R"({"alpha":2,"version":"v0.1.7","zeta":1})");

  update.date = "2024-05-06T07:08:09Z";
  update.body = "notes";
  const json info = update_info_json(update, 4294967295u);
  EXPECT_EQ(info["rid"], 4294967295u);
  EXPECT_EQ(info["date"], "2024-05-06T07:08:09Z");
  EXPECT_EQ(info["body"], "notes");
}

}  // namespace
}  // namespace talvorin::update
