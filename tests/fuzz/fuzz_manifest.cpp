// The release feed's body as the check reads it: JSON first, then the
// manifest fields.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_check.hpp"
#include "update/manifest.hpp"
#include "update/url.hpp"

using talvorin::fuzz::require;
namespace update = talvorin::update;

namespace {

// Feeds arbitrary bytes through the feed's two readers, parse_feed_body and then parse_manifest,
// and ends the process through require when a promise is broken. A refusal by either reader is a
// normal end as long as it gives a reason. Only an accepted manifest goes on to the checks of its
// downloads, its platform lookup and its version.
void check_entry(const update::PlatformEntry& entry) {
  require(update::parse_url(entry.url).ok(), "an accepted download has a URL that does not parse");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body =
      update::parse_feed_body(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body) {
    require(!body.error().message.empty(), "a refused body has no reason");
    return 0;
  }
  const nlohmann::json& document = *body;
  const auto manifest = update::parse_manifest(document);
  if (!manifest) {
    require(!manifest.error().message.empty(), "a refused manifest has no reason");
    return 0;
  }
  require(document.is_object(), "a manifest that is not an object was accepted");
  require(manifest->raw == document, "the manifest does not keep the document it was read from");
  // Comparing the two flags with != demands exactly one of them: a manifest with both forms fails,
  // and so does one with neither.
  require(manifest->platforms.has_value() != manifest->download.has_value(),
          "a manifest must have either per-platform downloads or one download");
  if (manifest->download) check_entry(*manifest->download);
  if (manifest->platforms) {
    for (const auto& [key, entry] : *manifest->platforms) {
      check_entry(entry);
      // The lookup has to return this key's own entry, so both URL and signature are compared.
      const auto found = update::download_for(*manifest, key);
      require(found && found->url == entry.url && found->signature == entry.signature,
              "a platform key does not find its own download");
    }
  }
  // The version that was read must read back the same from its own text.
  const auto again = update::parse_version(manifest->version.to_string());
  // Equality is judged by compare_versions, not by comparing text.
  require(again && update::compare_versions(*again, manifest->version) == 0,
          "the manifest version does not survive its own text");
  return 0;
}
