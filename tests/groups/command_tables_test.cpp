// The groups' command tables against the grant list: a command that is
// granted but that no group handles, or handled but never granted, is a
// mistake made while adding one, so the two lists must agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/bridge/bridge_host.hpp"
#include "host/bridge/permissions.hpp"
#include "host/groups/accessibility.hpp"
#include "host/groups/clipboard_manager.hpp"
#include "host/groups/credentials.hpp"
#include "host/groups/library.hpp"
#include "host/groups/notification.hpp"
#include "host/groups/process.hpp"
#include "host/groups/resources.hpp"
#include "host/groups/shell.hpp"
#include "host/groups/updater.hpp"

namespace talvorin::groups {
namespace {

using bridge::Json;

// The seams are never called here: only the tables are read.
struct NoOpener final : bridge::UrlOpener {
  void open(const std::string&, std::function<void(Result<void>)>) override {}
};
struct NoClipboard final : bridge::Clipboard {
  void read_text(std::function<void(std::optional<std::string>)>) override {}
  Result<void> write_text(const std::string&) override { return {}; }
};
struct NoDesktop final : bridge::Desktop {
  bool window_in_front() const override { return true; }
  void notify(const bridge::Notice&, std::function<void()>,
              std::function<void(Result<void>)>) override {}
  void raise_window() override {}
};
struct NoScreenReader final : bridge::ScreenReader {
  void announce(const std::string&) override {}
};
struct NoFileManager final : bridge::FileManager {
  void show(const std::filesystem::path&, std::function<void(Result<void>)>) override {}
};

// Every group the program registers, built as the program builds them.
std::vector<bridge::CommandGroup> every_group(bridge::BridgeHost& host, bridge::Desktop& desktop,
                                              bridge::ScreenReader& reader) {
  std::vector<bridge::CommandGroup> groups;
  groups.push_back(make_clipboard_manager_group(std::make_unique<NoClipboard>()));
  groups.push_back(make_shell_group(std::make_unique<NoOpener>()));
  groups.push_back(make_updater_group(
      {.endpoints = {"https://updates.example/latest.json"}, .pubkey = "", .ca_bundle = ""},
      update::this_build("0.1.6", fail("not in a bundle")), host.resources(), host.workers()));
  groups.push_back(make_process_group(host));
  groups.push_back(make_credentials_group(host.credentials(), host.workers()));
  groups.push_back(make_resources_group(host.resources()));
  groups.push_back(make_notification_group(desktop));
  groups.push_back(make_accessibility_group(reader));
  groups.push_back(make_library_group("/nonexistent/Talvorin", std::make_unique<NoFileManager>(),
                                      host.workers()));
  return groups;
}

TEST(command_tables, match_the_granted_commands) {
  bridge::BridgeHost host([] {});
  NoDesktop desktop;
  NoScreenReader reader;
  std::map<std::string, int> handled;  // command id → how many groups handle it
  for (const auto& group : every_group(host, desktop, reader)) {
    EXPECT_FALSE(group.commands().empty()) << group.name();
    for (const auto& command : group.commands()) {
      ++handled["plugin:" + group.name() + "|" + command.name];
      EXPECT_TRUE(group.handles(command.name));
    }
  }
  const auto& granted = bridge::granted_commands();
  for (const auto& command : granted) {
    EXPECT_EQ(handled[command], 1) << command << " is granted; exactly one group must handle it";
  }
  for (const auto& [command, groups] : handled) {
    EXPECT_NE(std::find(granted.begin(), granted.end(), command), granted.end())
        << command << " is handled but not granted";
  }
}

// The page's tests read the same list from the file the program is built
// with; the build step that compiles it in must keep every line as written.
TEST(command_tables, the_grant_file_is_what_the_program_grants) {
  std::ifstream file(std::string(TALVORIN_SOURCE_DIR) + "/host/bridge/granted-commands.json");
  ASSERT_TRUE(file) << "granted-commands.json not found";
  const Json listed = Json::parse(file);
  EXPECT_EQ(listed.get<std::vector<std::string>>(), bridge::granted_commands());
}

TEST(command_tables, a_command_missing_from_the_table_is_not_found) {
  NoScreenReader reader;
  const auto group = make_accessibility_group(reader);
  struct Reply final : bridge::Reply {
    void settle(bridge::Outcome outcome) override { answer = std::move(outcome); }
    std::optional<bridge::Outcome> answer;
  };
  auto reply = std::make_shared<Reply>();
  group.invoke(bridge::Call{"shout", Json::object(), reply, {}});
  ASSERT_TRUE(reply->answer && !*reply->answer);
  EXPECT_EQ(reply->answer->error().kind, bridge::ErrorKind::not_found);
  EXPECT_EQ(reply->answer->error().message, "Command plugin:accessibility|shout not found");
}

}  // namespace
}  // namespace talvorin::groups
