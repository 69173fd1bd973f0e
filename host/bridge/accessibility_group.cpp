/*
 * Answers "announce" within the invoke call itself: the text is checked first, and only a line
 * that passes reaches the reader.
 */
#include "host/bridge/accessibility_group.hpp"

namespace talvorin::bridge {
namespace {

bool blank(const std::string& text) {
  // Empty text also gives npos, so it counts as blank.
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

class AccessibilityGroup final : public CommandGroup {
 public:
  explicit AccessibilityGroup(ScreenReader& reader) : reader_(reader) {}

  std::string_view name() const override { return "accessibility"; }
  bool handles(std::string_view command) const override { return command == "announce"; }

  void invoke(Call call) override { call.reply->settle(announce(call.read())); }

 private:
  Outcome announce(const ArgReader& args) {
    const auto text = args.text("text");
    if (!text) return text.error();
    if (blank(*text)) return args.invalid("text", "expected a line to say");
    // Counts bytes: 1000 pass, 1001 do not, and a non-ASCII character in UTF-8 takes several.
    if (text->size() > kLongestAnnouncement) {
      return args.invalid("text", "longer than " + std::to_string(kLongestAnnouncement) + " bytes");
    }
    reader_.announce(*text);
    return Json(nullptr);
  }

  // Held by reference, so the reader must outlive the group.
  ScreenReader& reader_;
};

}  // namespace

std::unique_ptr<CommandGroup> make_accessibility_group(ScreenReader& reader) {
  return std::make_unique<AccessibilityGroup>(reader);
}

}  // namespace talvorin::bridge
