// The scheme handler's reading of request URLs: percent-decoding, the query
// and fragment cut, and the fallbacks, against a small table of assets. The
// input is tried both as the whole URL and as the part after the origin.

#include <brotli/encode.h>
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/scheme_handler.hpp"
#include "tests/fuzz/fuzz_check.hpp"

using talvorin::fuzz::require;

namespace {

std::vector<unsigned char> compress(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  const bool done = BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  require(done, "the fixture could not be compressed");
  out.resize(size);
  return out;
}

// Paths chosen so that each fallback (exact, ".html", "/index.html", the
// root document) has something to find, with a non-ASCII name and a name
// that holds an escape character after decoding.
const std::map<std::string, std::string> kContents = {
    {"/index.html", "<!doctype html><p>root</p>"},
    {"/assets/index-abc.js", "console.log('狸');"},
    {"/gallery.html", "<p>gallery</p>"},
    {"/works/index.html", "<p>works</p>"},
    {"/fonts/泊舟.woff2", "font"},
    {"/a%b.txt", "percent"},
};

struct Fixture {
  std::map<std::string, std::vector<unsigned char>> stored;
  talvorin::AssetTable table;

  Fixture() : stored(compress_all()), table(make_table(stored)) {}

  static std::map<std::string, std::vector<unsigned char>> compress_all() {
    std::map<std::string, std::vector<unsigned char>> out;
    for (const auto& [path, text] : kContents) out.emplace(path, compress(text));
    return out;
  }
  static talvorin::AssetTable make_table(
      const std::map<std::string, std::vector<unsigned char>>& stored) {
    auto entry = [&](const char* path) {
      return talvorin::Asset{path, "application/octet-stream", stored.at(path),
                             kContents.at(path).size()};
    };
    return talvorin::AssetTable{entry("/index.html"),       entry("/assets/index-abc.js"),
                                entry("/gallery.html"),     entry("/works/index.html"),
                                entry("/fonts/泊舟.woff2"), entry("/a%b.txt")};
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void check_url(std::string_view url) {
  const auto& table = fixture().table;
  const std::string path = talvorin::resolve_asset_path(table, url);
  const auto response = talvorin::answer_scheme_request(table, url);
  require(
      g_utf8_validate(response.body.data(), static_cast<gssize>(response.body.size()), nullptr) ||
          response.status == 200,
      "an error answer is not UTF-8 text");
  if (path.empty()) {
    require(response.status != 200, "an asset was served although none resolved");
    return;
  }
  require(table.find(path) != nullptr, "a resolved path is not in the table");
  require(response.status == 200, "a resolved asset was not served");
  require(response.body == kContents.at(path), "the served body is not the asset's content");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_url(input);
  const std::string url = std::string(talvorin::kPageOrigin) + std::string(input);
  check_url(url);
  // A path that needs no decoding and names an asset finds exactly that asset.
  if (input.find_first_of("%?#") == std::string_view::npos &&
      kContents.contains(std::string(input))) {
    require(talvorin::resolve_asset_path(fixture().table, url) == input,
            "an exact asset path resolved elsewhere");
  }
  return 0;
}
