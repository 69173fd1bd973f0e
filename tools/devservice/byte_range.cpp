/*
 * Maps a Range header and a file size to the whole file, one inclusive span, or an unsatisfiable
 * result. Malformed or unsupported headers fall back to the whole file, while well-formed ranges
 * that select no byte are unsatisfiable. Ends beyond the file are clamped to its last byte.
 */
#include "tools/devservice/byte_range.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace talvorin::devservice {
namespace {

// A position written in decimal; one too large to hold is past any file's end.
std::optional<std::uint64_t> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters are rejected before overflow is considered, since from_chars consumes the
  // full run of digits even when the value does not fit.
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) return UINT64_MAX;
  if (error != std::errc()) return std::nullopt;
  return value;
}

bool unit_is_bytes(std::string_view unit) {
  constexpr std::string_view kBytes = "bytes";
  // Setting bit 0x20 folds ASCII case: 'B' is 0x42 and becomes 0x62, 'b'.
  return unit.size() == kBytes.size() && std::equal(unit.begin(), unit.end(), kBytes.begin(),
                                                    [](char a, char b) { return (a | 0x20) == b; });
}

}  // namespace

ByteRange pick_byte_range(std::string_view header, std::uint64_t size) {
  const ByteRange whole;
  const auto equals = header.find('=');
  if (equals == std::string_view::npos || !unit_is_bytes(header.substr(0, equals))) return whole;
  std::string_view asked = header.substr(equals + 1);
  while (!asked.empty() && (asked.front() == ' ' || asked.front() == '\t')) asked.remove_prefix(1);
  while (!asked.empty() && (asked.back() == ' ' || asked.back() == '\t')) asked.remove_suffix(1);
  const auto dash = asked.find('-');
  // Several ranges would need a multipart answer; the whole file serves them too.
  if (dash == std::string_view::npos || asked.find(',') != std::string_view::npos) return whole;
  const auto first = digits(asked.substr(0, dash));
  const std::string_view last_text = asked.substr(dash + 1);
  // Empty for both a missing and a malformed end; `last_text` tells the two apart below.
  const auto last = digits(last_text);
  const ByteRange unsatisfiable{ByteRange::Kind::unsatisfiable};

  if (!first) {
    // "-N": the last N bytes.
    if (!last) return whole;
    if (*last == 0 || size == 0) return unsatisfiable;
    // For 1000 bytes, "-200" gives 800 to 999, and "-5000" is limited to the size and gives 0 to
    // 999.
    return {ByteRange::Kind::part, size - std::min(*last, size), size - 1};
  }
  // A malformed end, or one before the start as in "5-2", voids the header.
  if (!last_text.empty() && (!last || *last < *first)) return whole;
  if (*first >= size) return unsatisfiable;
  // For 1000 bytes, "500-" and "500-9999" both give 500 to 999.
  return {ByteRange::Kind::part, *first, last ? std::min(*last, size - 1) : size - 1};
}

}  // namespace talvorin::devservice
