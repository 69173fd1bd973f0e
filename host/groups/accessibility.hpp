#pragma once
// Group "accessibility": announce {text} has the screen reader say a line the
// page wants heard (see bridge::ScreenReader); an empty line is refused, a
// longer one is shortened.

#include <cstddef>
#include <string>

#include "host/bridge/command_group.hpp"
#include "host/bridge/desktop_seams.hpp"

namespace talvorin::groups {

// Longest line said, in bytes: a sentence or two, not a page.
inline constexpr std::size_t kLongestAnnouncement = 1000;

// A line over kLongestAnnouncement cut where a code point ends, with "…"
// after it; a shorter one as it is.
std::string shortened(const std::string& text);

bridge::CommandGroup make_accessibility_group(bridge::ScreenReader& reader);

}  // namespace talvorin::groups
