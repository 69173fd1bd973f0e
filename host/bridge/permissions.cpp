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
  static const std::vector<std::string> commands = {
      "plugin:shell|open",
      "plugin:updater|check",
      "plugin:updater|download",
      "plugin:updater|install",
      "plugin:updater|download_and_install",
      "plugin:resources|close",
      "plugin:process|exit",
      "plugin:process|restart",
      "plugin:clipboard-manager|read_text",
      "plugin:clipboard-manager|write_text",
      "plugin:credentials|get",
      "plugin:credentials|set",
      "plugin:credentials|delete",
      "plugin:notification|notify",
      "plugin:notification|listen",
      "plugin:accessibility|announce",
  };
  return commands;
}

PermissionTable default_permissions() {
  const auto& commands = granted_commands();
  return PermissionTable({Grant{
      std::string(kMainWindow), {std::string(kLocalOrigin)}, {commands.begin(), commands.end()}}});
}

}  // namespace talvorin::bridge
