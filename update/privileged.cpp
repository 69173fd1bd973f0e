#include "update/privileged.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "update/elevate.hpp"
#include "update/install.hpp"
#include "update/os_calls.hpp"
#include "update/replace.hpp"
#include "update/update.hpp"

namespace talvorin::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;

// Reads the request to its end. Too long a first line, or too large an
// archive, ends the reading before all of it is in memory.
Result<std::vector<std::uint8_t>> read_request(int input) {
  std::vector<std::uint8_t> bytes;
  std::size_t head_end = std::string::npos;
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(input, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_message(errno));
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (head_end == std::string::npos) {
      const auto newline = std::find(bytes.begin(), bytes.end(), '\n');
      if (newline != bytes.end()) head_end = static_cast<std::size_t>(newline - bytes.begin());
      if (head_end == std::string::npos && bytes.size() > kMaxRequestHeadBytes) {
        return fail("The installation request is malformed");
      }
    }
    if (head_end != std::string::npos && bytes.size() - head_end - 1 > kMaxArchiveBytes) {
      return fail("The update archive is larger than the largest accepted update of 1 GiB");
    }
  }
  return bytes;
}

}  // namespace

Result<void> run_privileged_install(int input, const PrivilegedConfig& config, OsCalls& os) {
  auto bytes = read_request(input);
  if (!bytes) return bytes.error();
  auto decoded = decode_privileged_request(*bytes);
  if (!decoded) return decoded.error();
  const auto& [request, archive] = *decoded;
  // Security-critical: root replaces the bundle it was started from and
  // nothing else, whatever the caller names.
  const fs::path& location = request.location;
  if (location != config.bundle) {
    return fail("The installation request names " + location.string() +
                ", not the application this installer belongs to (" + config.bundle.string() + ")");
  }
  // Security-critical: the archive is checked here again, against the key
  // compiled into this program, and must be newer than this program.
  if (auto verified = verify_release(archive, {config.pubkey, request.signature, request.version,
                                               config.running_version, false});
      !verified) {
    return verified;
  }
  // Root owns every entry, and no one else may write to any of them.
  UnpackOptions options;
  options.owner = std::pair<uid_t, gid_t>{0, 0};
  options.mode_mask = 0755;
  if (const auto failed = replace_bundle(config.bundle, archive, options, os)) {
    return failed->error;
  }
  return {};
}

}  // namespace talvorin::update
