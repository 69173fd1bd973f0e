#pragma once
// The texts of the macOS elevation: the privileged step runs as an AppleScript
// statement that the system asks the administrator's password for.

#include <string>
#include <string_view>

namespace talvorin::update {

// do shell script "<command>" with administrator privileges, with every
// backslash and double quote of the command escaped by a backslash.
std::string applescript_statement(std::string_view shell_command);

}  // namespace talvorin::update
