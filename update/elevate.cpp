#include "update/elevate.hpp"

namespace talvorin::update {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string privileged_move_command(const PrivilegedMove& move) {
  const std::string extracted = shell_quote(move.extracted.string());
  const std::string location = shell_quote(move.location.string());
  const std::string staged = shell_quote(move.staged.string());
  const std::string aside = shell_quote(move.moved_aside.string());
  // The first move may copy across file systems and can leave a partial
  // copy behind; the other two are renames within one directory.
  return "mv -f " + extracted + " " + staged + " || { rm -rf " + staged + "; exit 1; }; " +
         "mv -f " + location + " " + aside + " || { rm -rf " + staged + "; exit 1; }; " + "mv -f " +
         staged + " " + location + " || { mv -f " + aside + " " + location + "; rm -rf " + staged +
         "; exit 1; }; " + "rm -rf " + aside + "; exit 0";
}

std::string applescript_statement(std::string_view shell_command) {
  std::string literal;
  for (const char c : shell_command) {
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  return "do shell script \"" + literal + "\" with administrator privileges";
}

}  // namespace talvorin::update
