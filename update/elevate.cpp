#include "update/elevate.hpp"

#include <nlohmann/json.hpp>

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

std::string applescript_statement(std::string_view shell_command) {
  std::string literal;
  for (const char c : shell_command) {
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  return "do shell script \"" + literal + "\" with administrator privileges";
}

std::vector<std::uint8_t> encode_privileged_request(const PrivilegedRequest& request,
                                                    std::span<const std::uint8_t> archive) {
  const std::string head =
      nlohmann::json{
          {"location", request.location.string()},
          {"signature", request.signature},
          {"version", request.version},
      }
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
      "\n";
  std::vector<std::uint8_t> bytes(head.begin(), head.end());
  bytes.insert(bytes.end(), archive.begin(), archive.end());
  return bytes;
}

}  // namespace talvorin::update
