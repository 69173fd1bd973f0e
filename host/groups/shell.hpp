#pragma once
// Group "shell": open {path} hands a URL that passes the validation below to
// the desktop's default handler. Nothing else of the shell is offered.

#include <memory>
#include <string_view>

#include "host/bridge/command_group.hpp"
#include "host/bridge/desktop_seams.hpp"
#include "support/result.hpp"

namespace talvorin::groups {

inline constexpr std::string_view kOpenUrlPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// Ok when the URL may be opened; otherwise the refusal text the page receives.
Result<void> validate_open_url(std::string_view url);

bridge::CommandGroup make_shell_group(std::unique_ptr<bridge::UrlOpener> opener);

}  // namespace talvorin::groups
