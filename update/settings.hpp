#pragma once
// The updater section of the compiled configuration.

#include <string>
#include <vector>

#include "support/result.hpp"

namespace talvorin::update {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // release-feed URLs, asked in order
  std::string pubkey;                  // base64 text of the minisign public-key file
  std::string ca_bundle;               // CA bundle for TLS checks; empty: the system trust store
  // Plain HTTP for the feed and the download, which only tests set: the
  // program's endpoints are refused at start unless they are https.
  bool allow_http = false;
};

// Run when the host starts; a failure stops the program.
Result<void> validate_settings(const UpdaterSettings& settings);

}  // namespace talvorin::update
