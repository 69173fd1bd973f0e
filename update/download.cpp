/*
 * Fetches an update archive into one buffer and hashes it while it arrives. The head callback
 * decides whether the body is wanted and reserves room for it; the body callback appends each
 * piece, passes it to the prehash and reports progress. Both leave their verdict in shared locals,
 * which are read once http_get returns. The size limit applies to the announced length and again
 * to the bytes received.
 */
#include "update/download.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include "update/trailing_prehash.hpp"

namespace talvorin::update {
namespace {

// A Content-Length is only a hint; never reserve more than this up front.
constexpr std::uint64_t kMaxReserve = std::uint64_t{512} << 20;

// Uses the largest unit that divides evenly, so no rounding occurs: 1.5 GiB is written "1536 MiB".
std::string size_text(std::uint64_t bytes) {
  if (bytes % (std::uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes % (std::uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Asks for the reserved buffer to be backed by huge pages where the system
// offers them. Filling hundreds of MiB page by page costs a fault per 4 KiB,
// which on some machines takes longer than the copy itself; a failed hint
// changes nothing.
void advise_huge_pages(std::uint8_t* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so the range shrinks to the whole pages inside the buffer.
  // With 4096-byte pages, data at 5000 and size 10000, it runs from 8192 to 12288.
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161, a digit 5 still fits the
    // 64-bit maximum, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Error archive_too_large(std::uint64_t max_bytes) {
  return fail("The update archive is larger than the largest accepted update of " +
              size_text(max_bytes));
}

Result<DownloadedArchive> download_update(const Update& update, const DownloadOptions& options,
                                          const ProgressFn& on_progress) {
  HttpRequest request;
  request.url = update.download_url;
  request.headers = options.headers ? *options.headers : update.headers;
  request.default_accept = "application/octet-stream";
  request.proxy = update.proxy;
  request.timeout = options.timeout;
  request.minimum_rate = options.minimum_rate;
  request.ca_bundle = update.ca_bundle;
  request.allow_http = update.allow_http;
  request.stop = options.stop;

  std::vector<std::uint8_t> body;
  TrailingPrehash prehash;  // reads `body`: declared after it, so it stops first
  std::optional<std::uint64_t> announced;
  bool success_status = false;
  bool started = false;
  std::optional<Error> refused;
  // Returns false so that a callback can record the refusal and stop the transfer in one
  // statement.
  const auto too_large = [&] {
    refused = archive_too_large(options.max_bytes);
    return false;
  };

  auto head = http_get(
      request,
      [&](const HttpResponseHead& response) {
        success_status = response.status >= 200 && response.status <= 299;
        if (!success_status) return false;
        // An unreadable length counts as none: nothing is reserved, and the limit is enforced
        // piece by piece.
        if (response.content_length) announced = parse_content_length(*response.content_length);
        // Checked before anything is reserved for it.
        if (announced && *announced > options.max_bytes) return too_large();
        if (announced) {
          try {
            body.reserve(static_cast<std::size_t>(std::min(*announced, kMaxReserve)));
            advise_huge_pages(body.data(), body.capacity());
          } catch (const std::bad_alloc&) {
            refused = fail("There is not enough memory to download the update archive");
            return false;
          }
        }
        return true;
      },
      [&](std::span<const std::uint8_t> piece) {
        if (piece.empty()) return true;
        if (!started) {
          // Waits for the first bytes, so a response turned away by status or announced length
          // reports no start.
          started = true;
          on_progress(DownloadStarted{announced});
        }
        // Cannot wrap, because this check keeps the body within max_bytes.
        if (piece.size() > options.max_bytes - body.size()) return too_large();
        // Nothing may throw through libcurl's C frames.
        try {
          // Growing the vector moves its bytes and frees the old buffer, which the prehash may
          // still be reading, so it must be told first.
          if (body.capacity() - body.size() < piece.size()) prehash.before_move();
          body.insert(body.end(), piece.begin(), piece.end());
        } catch (const std::bad_alloc&) {
          refused = fail("There is not enough memory to download the update archive");
          return false;
        }
        // Called only after the insert, with the current address, since the buffer may have moved.
        prehash.grew(body.data(), body.size());
        on_progress(DownloadChunk{piece.size()});
        return true;
      });
  if (!head) return head.error();
  if (refused) return *refused;
  if (!success_status) {
    std::string status = std::to_string(head->status);
    if (!head->reason.empty()) status += " " + head->reason;
    return fail("`Download request failed with status: " + status + "`");
  }
  on_progress(DownloadFinished{});
  // The braces evaluate from left to right, so the body is moved before finish() runs. Moving a
  // vector keeps its buffer in place, so the address given to the prehash stays valid.
  return DownloadedArchive{std::move(body), prehash.finish()};
}

}  // namespace talvorin::update
