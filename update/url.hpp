#pragma once
// URL parsing through libcurl's parser, whose messages are the ones reported.

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace talvorin::update {

struct ParsedUrl {
  std::string text;    // normalised
  std::string scheme;  // lower case
};

// Accepts absolute URLs of any scheme.
Result<ParsedUrl> parse_url(std::string_view text);

}  // namespace talvorin::update
