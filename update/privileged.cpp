#include "update/privileged.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "update/install.hpp"
#include "update/os_calls.hpp"
#include "update/replace.hpp"
#include "update/update.hpp"

namespace talvorin::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;

// Reads the request: the JSON line, then the archive up to the end.
Result<std::pair<nlohmann::json, std::vector<std::uint8_t>>> read_request(int input) {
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
  if (head_end == std::string::npos) return fail("The installation request is malformed");
  auto head = nlohmann::json::parse(bytes.begin(), bytes.begin() + head_end, nullptr, false);
  if (!head.is_object() || !head.value("location", nlohmann::json()).is_string() ||
      !head.value("signature", nlohmann::json()).is_string() ||
      !head.value("version", nlohmann::json()).is_string()) {
    return fail("The installation request is malformed");
  }
  bytes.erase(bytes.begin(), bytes.begin() + head_end + 1);
  return std::pair{std::move(head), std::move(bytes)};
}

}  // namespace

Result<void> run_privileged_install(int input, const PrivilegedConfig& config) {
  auto request = read_request(input);
  if (!request) return request.error();
  const auto& head = request->first;
  const auto& archive = request->second;
  const std::string signature = head["signature"].get<std::string>();
  const std::string version = head["version"].get<std::string>();
  // Security-critical: root replaces the bundle it was started from and
  // nothing else, whatever the caller names.
  const fs::path location(head["location"].get<std::string>());
  if (location != config.bundle) {
    return fail("The installation request names " + location.string() +
                ", not the application this installer belongs to (" + config.bundle.string() + ")");
  }
  // Security-critical: the archive is checked here again, against the key
  // compiled into this program, and must be newer than this program.
  if (auto verified = verify_release(
          archive, {config.pubkey, signature, version, config.running_version, false});
      !verified) {
    return verified;
  }
  // Root owns every entry, and no one else may write to any of them.
  UnpackOptions options;
  options.owner = std::pair<uid_t, gid_t>{0, 0};
  options.mode_mask = 0755;
  if (const auto failed = replace_bundle(config.bundle, archive, options, system_os_calls())) {
    return failed->error;
  }
  return {};
}

}  // namespace talvorin::update
