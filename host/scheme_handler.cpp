/*
 * Turns a request URL into an answer from the asset table. The URL is first cut and decoded to a
 * relative path, which is then tried in the table under several names, ending with the index page.
 * A hit returns the asset's content with its type, and a miss or an unreadable asset becomes a
 * plain-text 500.
 */
#include "host/scheme_handler.hpp"

#include <glib.h>

#include <memory>

namespace talvorin {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters: in "%41" the test is 0 + 2 < 3, so it decodes to "A",
    // while a "%4" at the end is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  std::unique_ptr<gchar, decltype(&g_free)> valid(
      g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())), g_free);
  // The returned string copies the text before the unique_ptr frees GLib's buffer.
  return valid.get();
}

namespace {

std::string request_path(std::string_view url) {
  std::string_view path;
  if (url.starts_with(kPageOrigin)) path = url.substr(kPageOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";
  return decoded;
}

}  // namespace

std::string resolve_asset_path(const AssetTable& table, std::string_view url) {
  const std::string path = request_path(url);
  // The order decides which asset wins: for "docs" it is "/docs", "/docs.html",
  // "/docs/index.html", then "/index.html". The result is therefore empty only when the table
  // lacks "/index.html" too.
  for (std::string candidate :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")}) {
    if (table.find(candidate)) return candidate;
  }
  return {};
}

SchemeResponse answer_scheme_request(const AssetTable& table, std::string_view url) {
  const std::string path = resolve_asset_path(table, url);
  const Asset* asset = path.empty() ? nullptr : table.find(path);
  if (!asset) {
    return {500, {{"Content-Type", "text/plain"}}, "asset not found: " + request_path(url)};
  }
  auto content = AssetTable::content(*asset);
  if (!content) return {500, {{"Content-Type", "text/plain"}}, content.error().message};
  return {200,
          {{"Content-Type", std::string(asset->content_type)},
           {"Access-Control-Allow-Origin", std::string(kPageOrigin)}},
          std::move(content).value()};
}

}  // namespace talvorin
