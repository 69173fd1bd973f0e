#pragma once
// The updater's one HTTP client: GET over libcurl with streaming callbacks,
// shared by the feed check and the archive download.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace talvorin::update {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Sent as the User-Agent of every updater request.
inline constexpr std::string_view kUpdaterName = "talvorin-updater";
inline constexpr std::string_view kUpdaterVersion = "2.10.1";
std::string updater_user_agent();

// Limits of every updater request, stated in the README.
inline constexpr std::chrono::milliseconds kConnectTimeout{30'000};
inline constexpr long kLowSpeedBytes = 1;
inline constexpr std::chrono::seconds kLowSpeedTime{60};

inline constexpr std::string_view kTransferStopped =
    "The transfer was stopped because the program is closing";
// {limit} reads like "2 minutes".
inline constexpr std::string_view kDeadlinePassed =
    "The transfer was abandoned because it did not finish within {limit}";
// {average} and {minimum} are bytes per second; {elapsed} reads like "61 seconds".
inline constexpr std::string_view kRateTooLow =
    "The transfer was abandoned because it averaged {average} bytes per second over {elapsed}, "
    "below the minimum of {minimum} bytes per second";

// Once `after` has passed since the request began, a transfer whose body has
// averaged fewer than `bytes_per_second` since that start is abandoned with kRateTooLow.
struct MinimumRate {
  std::uint64_t bytes_per_second = 0;
  std::chrono::seconds after{0};
};

struct HttpRequest {
  std::string url;
  HeaderList headers;                // sent as given; an invalid name or value fails the request
  std::string default_accept;        // sent as Accept unless `headers` hold one (any case)
  std::optional<std::string> proxy;  // used for every scheme; else the proxy environment variables
  std::optional<std::chrono::milliseconds> timeout;  // for the whole request; none: no limit
  std::string ca_bundle;                             // empty: the system trust store
  // Plain HTTP, for the first request and redirects; only a test build allows it.
  bool allow_http = false;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  // A transfer slower than kLowSpeedBytes per second for this long is abandoned.
  std::chrono::seconds low_speed_time = kLowSpeedTime;
  // For the whole request, ending it with kDeadlinePassed; applies beside `timeout`.
  std::optional<std::chrono::milliseconds> deadline;
  std::optional<MinimumRate> minimum_rate;
  std::stop_token stop;  // a requested stop aborts the transfer
};

struct HttpResponseHead {
  long status = 0;
  // The standard reason phrase of `status` when it has one, else the server's text.
  std::string reason;
  std::optional<std::string> content_length;
  std::string raw_headers;  // header lines of the final response, as received
};

// Checks names and values as HTTP allows them: a name is a non-empty token, a value
// holds no control characters other than horizontal tab.
Result<void> validate_headers(const HeaderList& headers);

// True when `headers` hold `name`, compared without regard to case.
bool has_header(const HeaderList& headers, std::string_view name);

// GET with redirects (at most 10, https only unless `allow_http`). `on_head` runs
// once, for the final response after redirects, before any of its body (also when
// that body then breaks off); `on_chunk` runs for every received piece of that body.
// A callback returning false stops the transfer; the call then still succeeds with
// the head received so far. A failure carries the HTTP client's message.
Result<HttpResponseHead> http_get(
    const HttpRequest& request, const std::function<bool(const HttpResponseHead&)>& on_head,
    const std::function<bool(std::span<const std::uint8_t>)>& on_chunk);

// The standard reason phrase of an HTTP status, or empty when it has none.
std::string_view standard_reason_phrase(long status);

}  // namespace talvorin::update
