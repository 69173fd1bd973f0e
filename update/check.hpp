#pragma once
// The update check: ask the release feed whether a version other than (by default:
// newer than) the running one is published with a download for this platform.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "support/result.hpp"
#include "update/http.hpp"
#include "update/platform.hpp"
#include "update/settings.hpp"
#include "update/update.hpp"

namespace talvorin::update {

// A feed request without a `timeout` is abandoned after this long: a feed is a
// few kilobytes, so only a peer that holds the connection open takes this long.
inline constexpr std::chrono::minutes kFeedDeadline{2};

struct CheckOptions {
  HeaderList headers;  // added to every feed request and kept for the download
  std::optional<std::chrono::milliseconds> timeout;  // per feed request
  std::optional<std::string> proxy;                  // for every scheme
  std::optional<std::string> target;                 // platform key replacing the built-in ones
  bool allow_downgrades = false;                     // offer any version that differs
  std::stop_token stop;                              // set by the host, not read from the arguments

  // Per feed request without `timeout`; not read from the arguments.
  std::chrono::milliseconds deadline = kFeedDeadline;
};

// The largest feed document that is read.
inline constexpr std::size_t kMaxFeedBytes = 1024 * 1024;

// Nothing when no update is offered. A failure carries the text the interface receives.
Result<std::optional<Update>> check_for_update(const UpdaterSettings& settings,
                                               const CheckOptions& options,
                                               const BuildFacts& build);

}  // namespace talvorin::update
