#include "host/bridge/permissions.hpp"

#include <algorithm>

namespace talvorin::bridge {

bool PermissionTable::allows(std::string_view window, std::string_view origin,
                             std::string_view command) const {
  return std::any_of(grants_.begin(), grants_.end(), [&](const Grant& grant) {
    return grant.window == window &&
           std::find(grant.origins.begin(), grant.origins.end(), origin) != grant.origins.end() &&
           grant.commands.contains(command);
  });
}

const std::vector<std::string>& granted_commands() {
  // The list is written out in granted-commands.json, one grant a line,
  // where the page's tests read it too.
  static const std::vector<std::string> commands = {
#include "host/bridge/granted_commands.inc"
  };
  return commands;
}

PermissionTable default_permissions() {
  const auto& commands = granted_commands();
  return PermissionTable({Grant{
      std::string(kMainWindow), {std::string(kLocalOrigin)}, {commands.begin(), commands.end()}}});
}

}  // namespace talvorin::bridge
