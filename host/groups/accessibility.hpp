#pragma once
// Group "accessibility": announce {text} has the screen reader say a line the
// page wants heard (see bridge::ScreenReader); an empty or longer line is
// refused.

#include <cstddef>

#include "host/bridge/command_group.hpp"
#include "host/bridge/desktop_seams.hpp"

namespace talvorin::groups {

// Longest line taken, in bytes: a sentence or two, not a page.
inline constexpr std::size_t kLongestAnnouncement = 1000;

bridge::CommandGroup make_accessibility_group(bridge::ScreenReader& reader);

}  // namespace talvorin::groups
