/*
 * Turns the body of a release feed into a checked manifest and picks a download from it.
 * parse_feed_body produces JSON of bounded depth, parse_manifest checks its fields one by one and
 * stops at the first bad one, and download_for looks up the result. The optional_string and
 * required_string helpers treat null like a missing member, so the two differ in whether absence
 * is an error.
 */
#include "update/manifest.hpp"

#include "update/url.hpp"

namespace talvorin::update {

namespace {
// The parser counts the outermost object or array as depth 0, so 128 nested levels pass and the
// start of a 129th is refused.
constexpr int kMaxFeedDepth = 128;
}  // namespace

Result<nlohmann::json> parse_feed_body(std::string_view body) {
  bool too_deep = false;
  const nlohmann::json::parser_callback_t limit_depth =
      [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxFeedDepth) {
          too_deep = true;
        }
        // Returning false makes the parser drop the value but not fail. The flag is what turns
        // this into an error; without it, a document with parts missing would be returned as if
        // complete.
        return !too_deep;
      };
  try {
    nlohmann::json document = nlohmann::json::parse(body, limit_depth);
    if (too_deep) {
      return fail("error decoding response body: nested deeper than " +
                  std::to_string(kMaxFeedDepth) + " levels");
    }
    return document;
  } catch (const nlohmann::json::exception& error) {
    // Syntax errors, and numbers too large for a double (out_of_range).
    return fail(std::string("error decoding response body: ") + error.what());
  }
}
namespace {

using nlohmann::json;

Result<std::optional<std::string>> optional_string(const json& object, const char* key) {
  const auto member = object.find(key);
  // Absence is a success that holds an empty optional, so callers test the Result first and the
  // optional second.
  if (member == object.end() || member->is_null()) return std::optional<std::string>{};
  if (!member->is_string()) {
    return fail(std::string("invalid type for `") + key + "`: expected a string or null");
  }
  return std::optional<std::string>{member->get<std::string>()};
}

Result<std::string> required_string(const json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || member->is_null()) {
    return fail(std::string("the `") + key + "` field was not set on the updater response");
  }
  if (!member->is_string())
    return fail(std::string("invalid type for `") + key + "`: expected a string");
  return member->get<std::string>();
}

Result<PlatformEntry> parse_entry(const json& object) {
  auto url = required_string(object, "url");
  if (!url) return url.error();
  // The URL is parsed just to reject a bad one; the entry keeps the text as published.
  if (auto parsed = parse_url(*url); !parsed) {
    return fail("invalid value for `url`: " + parsed.error().message);
  }
  auto signature = required_string(object, "signature");
  if (!signature) return signature.error();
  return PlatformEntry{std::move(*url), std::move(*signature)};
}

}  // namespace

Result<ReleaseManifest> parse_manifest(const json& document) {
  if (!document.is_object()) return fail("invalid type: the updater response is not a JSON object");
  ReleaseManifest manifest;
  manifest.raw = document;

  // The key's presence decides, not its value: with "version" null and "name" set, this fails on
  // `version` and does not fall back to "name".
  auto version_text = required_string(document, document.contains("version") ? "version" : "name");
  if (!version_text) {
    // With both keys missing, the helper's message would name `name`, so it is replaced by one
    // that names `version`.
    if (!document.contains("version") && !document.contains("name")) {
      return fail("the `version` field was not set on the updater response");
    }
    return version_text.error();
  }
  auto version = parse_version(*version_text);
  if (!version) return fail("invalid value for `version`: " + version.error().message);
  manifest.version = std::move(*version);

  auto notes = optional_string(document, "notes");
  if (!notes) return notes.error();
  manifest.notes = std::move(*notes);

  auto date_text = optional_string(document, "pub_date");
  if (!date_text) return date_text.error();
  if (*date_text) {
    auto date = parse_rfc3339(**date_text);
    if (!date) return fail("invalid value for `pub_date`: " + date.error().message);
    manifest.pub_date = *date;
  }

  const auto platforms = document.find("platforms");
  // An empty object still counts as a platform list, so it yields a manifest with no download for
  // any key, while null falls through to the single download.
  if (platforms != document.end() && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return fail("invalid type for `platforms`: expected an object or null");
    }
    std::map<std::string, PlatformEntry> entries;
    // One malformed entry fails the whole manifest, whichever platform it is for.
    for (const auto& [key, value] : platforms->items()) {
      if (!value.is_object()) {
        return fail("invalid type for `platforms." + key + "`: expected an object");
      }
      auto entry = parse_entry(value);
      if (!entry) return entry.error();
      entries.emplace(key, std::move(*entry));
    }
    manifest.platforms = std::move(entries);
  } else {
    // Here `url` and `signature` are members of the top-level object itself.
    auto entry = parse_entry(document);
    if (!entry) return entry.error();
    manifest.download = std::move(*entry);
  }
  return manifest;
}

std::optional<PlatformEntry> download_for(const ReleaseManifest& manifest, const std::string& key) {
  // A key missing from the platform list gets no download; there is no fallback to a shared one.
  if (!manifest.platforms) return manifest.download;
  const auto entry = manifest.platforms->find(key);
  if (entry == manifest.platforms->end()) return std::nullopt;
  return entry->second;
}

}  // namespace talvorin::update
