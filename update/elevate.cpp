/*
 * Quotes shell words, and packs an installation request and its archive into one byte message that
 * the decoder splits again at the first newline.
 */
#include "update/elevate.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace talvorin::update {

// A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
// added and the word reopened: it's becomes 'it'\''s'. Empty text gives ''.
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

std::vector<std::uint8_t> encode_privileged_request(const PrivilegedRequest& request,
                                                    std::span<const std::uint8_t> archive) {
  // JSON escapes newlines inside strings, so the one appended here is the first in the message.
  // Invalid UTF-8 is replaced instead of making dump throw.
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

Result<DecodedRequest> decode_privileged_request(std::span<const std::uint8_t> bytes) {
  const Error malformed = fail("The installation request is malformed");
  const auto line_end = std::find(bytes.begin(), bytes.end(), '\n');
  if (line_end == bytes.end()) return malformed;
  // With exceptions off, bad JSON yields a discarded value, which the object check refuses.
  const auto head = nlohmann::json::parse(bytes.begin(), line_end, nullptr, false);
  if (!head.is_object()) return malformed;
  const auto text = [&](const char* key) -> const nlohmann::json* {
    const auto member = head.find(key);
    return member != head.end() && member->is_string() ? &*member : nullptr;
  };
  const auto* location = text("location");
  const auto* signature = text("signature");
  const auto* version = text("version");
  if (!location || !signature || !version) return malformed;
  // The archive starts after the newline, may be empty, and is a view that needs `bytes` to stay
  // alive.
  return DecodedRequest{
      {location->get<std::string>(), signature->get<std::string>(), version->get<std::string>()},
      bytes.subspan(static_cast<std::size_t>(line_end - bytes.begin()) + 1)};
}

}  // namespace talvorin::update
