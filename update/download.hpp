#pragma once
// Downloads an update archive into memory and reports its progress.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "update/http.hpp"
#include "update/minisign.hpp"
#include "update/update.hpp"

namespace talvorin::update {

// Receives {"event":"Started","data":{"contentLength":n|null}},
// {"event":"Progress","data":{"chunkLength":n}} and {"event":"Finished"}.
using ProgressFn = std::function<void(const nlohmann::json& message)>;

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
