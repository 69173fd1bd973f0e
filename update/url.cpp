/*
 * Runs a URL through libcurl's parser and reads back the normalised text and the scheme, so
 * malformed input fails here with curl's own message.
 */
#include "update/url.hpp"

#include <curl/curl.h>

#include "support/curl_handles.hpp"

namespace talvorin::update {

Result<ParsedUrl> parse_url(std::string_view text) {
  curl::Url url(curl_url());
  if (!url) return fail("out of memory parsing a URL");
  const std::string input(text);
  // curl reads a C string, so anything after a NUL would be silently dropped from the parsed URL.
  if (input.find('\0') != std::string::npos) return fail("invalid URL: it holds a NUL byte");
  if (CURLUcode code =
          curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    return fail(std::string("invalid URL \"") + input + "\": " + curl_url_strerror(code));
  }
  ParsedUrl parsed;
  for (auto [part, target] :
       {std::pair{CURLUPART_URL, &parsed.text}, std::pair{CURLUPART_SCHEME, &parsed.scheme}}) {
    char* raw = nullptr;
    if (CURLUcode code = curl_url_get(url.get(), part, &raw, 0); code != CURLUE_OK) {
      return fail(std::string("invalid URL \"") + input + "\": " + curl_url_strerror(code));
    }
    // curl allocates each part it returns; the owner holds it while the text is copied.
    curl::Text owned(raw);
    *target = owned.get();
  }
  return parsed;
}

}  // namespace talvorin::update
