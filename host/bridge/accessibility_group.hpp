#pragma once
// Lines the page wants a screen reader to say. WebKitGTK does not pass a live
// region's changes on to the accessibility bus, so the page hands each line
// to the host, which raises it from an object of the window itself.

#include <cstddef>
#include <memory>
#include <string>

#include "host/bridge/command_group.hpp"

namespace talvorin::bridge {

// The seam to the window's spoken notices; called on the main thread.
class ScreenReader {
 public:
  virtual ~ScreenReader() = default;
  virtual void announce(const std::string& line) = 0;
};

// Longest line taken, in bytes: a sentence or two, not a page.
inline constexpr std::size_t kLongestAnnouncement = 1000;

// Group "accessibility": announce {text} has the screen reader say the line;
// an empty or longer line is refused.
std::unique_ptr<CommandGroup> make_accessibility_group(ScreenReader& reader);

}  // namespace talvorin::bridge
