#pragma once
// One HTTP GET over libcurl, its body handed on as it arrives. The transfer
// waits in libcurl's multi interface, which a stop request wakes, so a stop
// ends it at once also while the connection is silent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace talvorin::library {

// A Content-Range value: "bytes 100-199/1000", "bytes 100-199/*" or, with a
// 416, "bytes */1000" (then `first` and `last` are none).
struct ContentRange {
  std::optional<std::uint64_t> first{};
  std::optional<std::uint64_t> last{};
  std::optional<std::uint64_t> total{};
  bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

struct FetchRequest {
  std::string url{};
  std::optional<std::uint64_t> from{};  // sent as "Range: bytes=<from>-"
  // Sent as If-Range with a range: the file's ETag or Last-Modified, so that
  // a file that changed comes whole (200) instead of as the rest of another.
  std::string if_range{};
  bool allow_http = false;  // else https only, redirects included
  std::string ca_bundle{};  // empty: the system trust store
  std::string user_agent{};
  std::chrono::milliseconds connect_timeout{30'000};
  // A body from which no byte arrives for this long counts as broken off.
  std::chrono::seconds stall_time{60};
  std::stop_token stop{};
};

struct FetchHead {
  long status = 0;
  std::optional<std::uint64_t> content_length{};
  std::optional<std::string> content_range{};
  std::optional<std::string> etag{};           // a strong one only
  std::optional<std::string> last_modified{};  // as sent
  // The whole file's SHA-256 (lower-case hex) from Repr-Digest or Digest.
  std::optional<std::string> sha256{};
};

enum class FetchEnd {
  whole,   // the body arrived to its end
  broken,  // no answer, or the body broke off: `problem` says why
  // Ends that trying again cannot mend; `problem` says more.
  unsupported_link,  // a link (or a redirect) to a protocol this does not fetch
  too_many_redirects,
  stopped,   // the stop token
  declined,  // a callback returned false
};

struct Fetched {
  FetchEnd end = FetchEnd::broken;
  std::optional<FetchHead> head{};  // of the final response, when one arrived
  std::string problem{};
};

// `on_head` runs once, for the response after redirects, before any of its
// body; `on_body` for every piece of the body. Either declines the rest by
// returning false. Proxies come from the usual environment variables.
Fetched fetch(const FetchRequest& request, const std::function<bool(const FetchHead&)>& on_head,
              const std::function<bool(std::span<const std::uint8_t>)>& on_body);

}  // namespace talvorin::library
