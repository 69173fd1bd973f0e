#pragma once
// Which host commands a window's page may call. Only the listed commands, and
// only from the listed window and origin; nothing else is granted.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::bridge {

struct Grant {
  std::string window;                // window label, e.g. "main"
  std::vector<std::string> origins;  // e.g. "talvorin://localhost"
  std::set<std::string, std::less<>> commands;
};

class PermissionTable {
 public:
  PermissionTable() = default;
  explicit PermissionTable(std::vector<Grant> grants) : grants_(std::move(grants)) {}

  bool allows(std::string_view window, std::string_view origin, std::string_view command) const;

 private:
  std::vector<Grant> grants_;
};

// The program's own grant: the window "main" and its local page.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kLocalOrigin = "talvorin://localhost";
const std::vector<std::string>& granted_commands();
PermissionTable default_permissions();

}  // namespace talvorin::bridge
