/*
 * Checks the endpoints in order and stops at the first that does not parse or is not https; an
 * empty list passes.
 */
#include "update/settings.hpp"

#include "update/url.hpp"

namespace talvorin::update {

Result<void> validate_settings(const UpdaterSettings& settings) {
  for (const auto& endpoint : settings.endpoints) {
    auto url = parse_url(endpoint);
    if (!url) return url.error();
    if (url->scheme != "https") {
      return fail("The configured updater endpoint must use a secure protocol like `https`.");
    }
  }
  return {};
}

}  // namespace talvorin::update
