#pragma once
// The release feed's manifest: the published version, its notes and date, and the
// download for each platform (or one download for all).

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "update/date.hpp"
#include "update/version.hpp"

namespace talvorin::update {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct ReleaseManifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // With `platforms` the downloads are looked up by key; without, `download` serves every key.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> download;
  nlohmann::json raw;
};

// The feed's body as JSON. A body that is not JSON, or is nested deeper than any
// manifest needs, fails with "error decoding response body: ..." (copying or
// comparing a document recurses once per level, so depth is bounded here).
Result<nlohmann::json> parse_feed_body(std::string_view body);

// Failures are the messages the check reports, e.g. "the `url` field was not set on
// the updater response".
Result<ReleaseManifest> parse_manifest(const nlohmann::json& json);

// The download for `key`, if the manifest has one.
std::optional<PlatformEntry> download_for(const ReleaseManifest& manifest, const std::string& key);

}  // namespace talvorin::update
