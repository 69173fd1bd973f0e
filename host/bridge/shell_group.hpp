#pragma once
// "plugin:shell|open": hands a URL that passes the validation below to the
// desktop's default handler. Nothing else of the shell service is offered.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/bridge/command_group.hpp"
#include "support/result.hpp"

namespace talvorin::bridge {

inline constexpr std::string_view kOpenUrlPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// Ok when the URL may be opened; otherwise the refusal text the page receives.
Result<void> validate_open_url(std::string_view url);

// The seam to the desktop: starts the default handler detached and reports
// whether it could be started (the error text is the system's own).
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const std::string& url, std::function<void(Result<void>)> done) = 0;
};

std::unique_ptr<CommandGroup> make_shell_group(std::unique_ptr<UrlOpener> opener);

}  // namespace talvorin::bridge
