/*
 * Escapes for AppleScript only, so the command must arrive already quoted for the shell; say "hi"
 * becomes say \"hi\".
 */
#include "update/elevate_macos.hpp"

namespace talvorin::update {

std::string applescript_statement(std::string_view shell_command) {
  std::string literal;
  for (const char c : shell_command) {
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  return "do shell script \"" + literal + "\" with administrator privileges";
}

}  // namespace talvorin::update
