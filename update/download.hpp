#pragma once
// Downloads an update archive into memory and reports its progress.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"
#include "update/http.hpp"
#include "update/minisign.hpp"
#include "update/update.hpp"

namespace talvorin::update {

// What a download reports, in this order: started once with the announced
// length, a chunk per received piece, finished once all bytes are in.
struct DownloadStarted {
  std::optional<std::uint64_t> content_length;
  bool operator==(const DownloadStarted&) const = default;
};
struct DownloadChunk {
  std::size_t length;
  bool operator==(const DownloadChunk&) const = default;
};
struct DownloadFinished {
  bool operator==(const DownloadFinished&) const = default;
};
using DownloadEvent = std::variant<DownloadStarted, DownloadChunk, DownloadFinished>;

using ProgressFn = std::function<void(const DownloadEvent& event)>;

// 512 bytes per second lies below the 8 kbit/s to which the slowest throttled
// mobile plans fall, so no real connection trips it (a 20 MB update still arrives
// in 11 hours), while a peer that drips a byte a second is cut after a minute.
inline constexpr MinimumRate kArchiveMinimumRate{512, std::chrono::minutes(1)};

struct DownloadOptions {
  std::optional<HeaderList> headers;  // replaces the headers kept from the check
  std::optional<std::chrono::milliseconds> timeout;
  std::uint64_t max_bytes = kMaxArchiveBytes;  // a larger archive is refused
  std::stop_token stop;                        // set by the host

  MinimumRate minimum_rate = kArchiveMinimumRate;  // not read from the arguments
};

// "The update archive is larger than the largest accepted update of …", for
// the limit `max_bytes`.
Error archive_too_large(std::uint64_t max_bytes);

// An archive as downloaded, with the prehash of its bytes taken as they
// arrived, so that verifying it does not read them all again.
struct DownloadedArchive {
  std::vector<std::uint8_t> bytes;
  minisign::Prehash prehash;

  minisign::SignedBytes signed_bytes() const { return {bytes, prehash}; }
};

// Reads a Content-Length value: unsigned decimal, a leading "+" allowed.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

Result<DownloadedArchive> download_update(const Update& update, const DownloadOptions& options,
                                          const ProgressFn& on_progress);

}  // namespace talvorin::update
