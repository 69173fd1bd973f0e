/*
 * Turns an announce call into one spoken line: blank text is refused before the reader is called,
 * and long text is cut between characters rather than inside one.
 */
#include "host/groups/accessibility.hpp"

#include <string>

namespace talvorin::groups {
namespace {

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

bridge::Outcome announce(bridge::ScreenReader& reader, const bridge::ArgReader& args) {
  const auto text = args.text("text");
  if (!text) return text.error();
  if (blank(*text)) return args.invalid("text", "expected a line to say");
  reader.announce(shortened(*text));
  return bridge::Json(nullptr);
}

}  // namespace

std::string shortened(const std::string& text) {
  if (text.size() <= kLongestAnnouncement) return text;
  constexpr std::string_view kEllipsis = "…";
  // The ellipsis takes three bytes in UTF-8, so the cut starts at 997 and the result stays within
  // 1000; if byte 997 continues a character begun at 996, end moves back to 996.
  std::size_t end = kLongestAnnouncement - kEllipsis.size();
  // Back to the first byte of the code point that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + std::string(kEllipsis);
}

bridge::CommandGroup make_accessibility_group(bridge::ScreenReader& reader) {
  return bridge::CommandGroup(
      "accessibility",
      {
          {"announce", bridge::answers_at_once([&reader](const bridge::ArgReader& args) {
             return announce(reader, args);
           })},
      });
}

}  // namespace talvorin::groups
