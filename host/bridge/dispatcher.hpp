#pragma once
// The one place where a page's call is checked and turned into a group's Call,
// and where results, refusals and exceptions become the text the page receives.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/bridge/command_group.hpp"
#include "host/bridge/permissions.hpp"

namespace talvorin::bridge {

// One call as it arrives from a page, before any check.
struct Invocation {
  std::string key;      // the bridge key the page's script sent
  std::string window;   // label of the calling window
  std::string origin;   // origin of the calling page, e.g. "talvorin://localhost"
  std::string command;  // full identifier, "plugin:" + group + "|" + command
  Json args;            // null is taken as an empty object
  std::shared_ptr<Reply> reply;
  std::function<Result<std::shared_ptr<ChannelSender>>(const Json&)> open_channel;
};

class Dispatcher {
 public:
  Dispatcher(PermissionTable permissions, std::string key);

  void register_group(CommandGroup group);

  // Runs on the main thread. Answers refused calls at once; granted calls are
  // answered by their group. Never throws.
  void dispatch(Invocation invocation) noexcept;

  const std::string& key() const { return key_; }

 private:
  const CommandGroup* find(std::string_view group, std::string_view command) const;

  PermissionTable permissions_;
  std::string key_;
  std::vector<CommandGroup> groups_;
};

// Splits "plugin:group|command"; nullopt when the identifier has another form.
struct CommandId {
  std::string_view group;
  std::string_view command;
};
std::optional<CommandId> parse_command_id(std::string_view id);

}  // namespace talvorin::bridge
