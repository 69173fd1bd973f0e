#pragma once
// The update that a check offers and the host holds under a handle until the
// download and installation use it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvorin::update {

// The largest update archive that is downloaded or installed.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{1} << 30;

struct Update {
  std::string version;  // canonical, leading v's removed
  std::string current_version;
  std::optional<std::string> date;  // RFC 3339
  std::optional<std::string> body;
  std::string download_url;
  std::string signature;  // base64 text of the minisign signature file
  std::vector<std::pair<std::string, std::string>> headers;  // the check's, without its Accept
  std::optional<std::string> proxy;
  std::filesystem::path extract_path;  // the bundle to replace
  std::string installer_kind;          // as the check's BuildFacts: "app" or "deb"
  std::string pubkey;
  std::string ca_bundle;
  bool allow_http = false;        // plain HTTP allowed (a test build)
  bool allow_downgrades = false;  // the check asked for any other version
  std::string raw_json;           // the feed's document as compact JSON text
};

}  // namespace talvorin::update
