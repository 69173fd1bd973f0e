#pragma once
// The update that a check offers and the host holds under a handle until the
// download and installation use it.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvorin::update {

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
  std::string pubkey;
  std::string ca_bundle;
  nlohmann::json raw_json;
};

}  // namespace talvorin::update
