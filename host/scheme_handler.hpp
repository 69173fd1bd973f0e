#pragma once
// Answers the web view's requests on the page's own origin from the asset
// table. Knows nothing of the window system.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/asset_table.hpp"

namespace talvorin {

inline constexpr std::string_view kSchemeName = "talvorin";
inline constexpr std::string_view kPageOrigin = "talvorin://localhost";

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Decodes %XX escapes; malformed escapes stay as they are, and bytes that do
// not form UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

// The asset path a request URL names, after the fallbacks; empty when none
// of them is in the table.
std::string resolve_asset_path(const AssetTable& table, std::string_view url);

SchemeResponse answer_scheme_request(const AssetTable& table, std::string_view url);

}  // namespace talvorin
