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
  if (text->size() > kLongestAnnouncement) {
    return args.invalid("text", "longer than " + std::to_string(kLongestAnnouncement) + " bytes");
  }
  reader.announce(*text);
  return bridge::Json(nullptr);
}

}  // namespace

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
