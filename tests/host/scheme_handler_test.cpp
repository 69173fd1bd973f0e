/*
 * Checks how a request URL is turned into a status, headers and a body taken from a table of
 * Brotli-compressed files. The sources are compressed once into a shared fixture, whose table
 * pairs the stored bytes of a file with its plain size. A parameterised test then sends a list of
 * URLs through both resolve_asset_path and answer_scheme_request. The plain tests after it build
 * small tables of their own, to show the order of the fallbacks and two situations that end in
 * status 500.
 */
#include "host/scheme_handler.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace talvorin {
namespace {

// `size` goes in as the room in `out` and comes back as the number of bytes written, so the last
// resize trims the buffer to the exact stream.
std::vector<unsigned char> compress(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                        out.data());
  out.resize(size);
  return out;
}

const std::string kDocument = "<!doctype html><html lang=\"zh-CN\"></html>";
const std::string kScript = "console.log('泊舟狸');";
const std::string kStyle = "body{margin:0}";
const std::string kGalleryPage = "<p>gallery page</p>";

// The member order matters: `table` is initialised from the three vectors, and members are
// initialised in the order they are declared, so it has to stay below them.
struct Fixture {
  std::vector<unsigned char> document = compress(kDocument);
  std::vector<unsigned char> script = compress(kScript);
  std::vector<unsigned char> style = compress(kStyle);
  AssetTable table{
      {"/index.html", "text/html", document, kDocument.size()},
      {"/assets/index-abc.js", "text/javascript", script, kScript.size()},
      {"/assets/index-abc.css", "text/css", style, kStyle.size()},
  };
};

// Built on the first call, which comes from a running test, so the namespace-scope strings it
// compresses exist by then.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Names are compared exactly, including case, and the first match wins. The marker for a missing
// header lets a test assert absence with an ordinary EXPECT_EQ.
std::string header(const SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

struct Case {
  const char* url;
  const char* served_path;
  const char* content_type;
};

class SchemeAnswers : public testing::TestWithParam<Case> {};

TEST_P(SchemeAnswers, serve_the_expected_file_with_type_and_origin_grant) {
  const Case& c = GetParam();
  const SchemeResponse response = answer_scheme_request(fixture().table, c.url);
  EXPECT_EQ(resolve_asset_path(fixture().table, c.url), c.served_path);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(header(response, "Content-Type"), c.content_type);
  EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "talvorin://localhost");
  EXPECT_EQ(header(response, "Content-Security-Policy"), "<absent>");
  // The body is derived from the case: the document for /index.html, the style for text/css, the
  // script for the rest. A further asset in the fixture needs a branch here.
  const std::string expected = std::string_view(c.served_path) == "/index.html" ? kDocument
                               : std::string_view(c.content_type) == "text/css" ? kStyle
                                                                                : kScript;
  EXPECT_EQ(response.body, expected);
}

// Query, fragment and a slash after a file name do not count, and escapes are decoded first: %69
// is "i" and %2D is "-". Paths without a file, malformed escapes and a foreign host end at the
// document.
INSTANTIATE_TEST_SUITE_P(
    Requests, SchemeAnswers,
    testing::Values(
        Case{"talvorin://localhost/", "/index.html", "text/html"},
        Case{"talvorin://localhost", "/index.html", "text/html"},
        Case{"talvorin://localhost/index.html", "/index.html", "text/html"},
        Case{"talvorin://localhost/index.html?x=1", "/index.html", "text/html"},
        Case{"talvorin://localhost/index.html#top", "/index.html", "text/html"},
        Case{"talvorin://localhost/%69ndex.html", "/index.html", "text/html"},
        Case{"talvorin://localhost/assets/", "/index.html", "text/html"},
        Case{"talvorin://localhost/assets", "/index.html", "text/html"},
        Case{"talvorin://localhost/gallery", "/index.html", "text/html"},
        Case{"talvorin://localhost/index", "/index.html", "text/html"},
        Case{"talvorin://localhost/%E6%B3%8A", "/index.html", "text/html"},
        Case{"talvorin://localhost/%FF%FE", "/index.html", "text/html"},
        Case{"talvorin://localhost/%zz", "/index.html", "text/html"},
        Case{"talvorin://localhost/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
        Case{"talvorin://localhost/assets/index-abc.js?v=2#x", "/assets/index-abc.js",
             "text/javascript"},
        Case{"talvorin://localhost/assets/index-abc.css/", "/assets/index-abc.css", "text/css"},
        Case{"talvorin://localhost/assets/index%2Dabc.css", "/assets/index-abc.css", "text/css"},
        Case{"https://elsewhere.example/assets/index-abc.js", "/index.html", "text/html"}));

// Here /gallery finds /gallery.html, while the fixture's table, which has no such file, answers
// the same URL with /index.html.
TEST(SchemeHandler, directory_index_and_html_fallbacks_are_tried_in_order) {
  const std::string nested = "<p>nested</p>";
  const auto stored_nested = compress(nested);
  const auto stored_gallery = compress(kGalleryPage);
  const auto& f = fixture();
  AssetTable table{{"/index.html", "text/html", f.document, kDocument.size()},
                   {"/gallery.html", "text/html", stored_gallery, kGalleryPage.size()},
                   {"/docs/index.html", "text/html", stored_nested, nested.size()}};
  EXPECT_EQ(answer_scheme_request(table, "talvorin://localhost/gallery").body, kGalleryPage);
  EXPECT_EQ(answer_scheme_request(table, "talvorin://localhost/docs/").body, nested);
  EXPECT_EQ(answer_scheme_request(table, "talvorin://localhost/docs").body, nested);
}

// An unknown path falls back to /index.html, so a table holding just a script has nothing left to
// answer with.
TEST(SchemeHandler, table_without_document_answers_500_in_plain_text) {
  const auto& f = fixture();
  AssetTable table{{"/assets/index-abc.js", "text/javascript", f.script, kScript.size()}};
  const SchemeResponse response = answer_scheme_request(table, "talvorin://localhost/missing");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(header(response, "Content-Type"), "text/plain");
  EXPECT_FALSE(response.body.empty());
}

TEST(SchemeHandler, corrupt_stored_bytes_answer_500_instead_of_garbage) {
  const std::vector<unsigned char> garbage = {1, 2, 3, 4, 5};
  AssetTable table{{"/index.html", "text/html", garbage, 40}};
  EXPECT_EQ(answer_scheme_request(table, "talvorin://localhost/").status, 500);
}

}  // namespace
}  // namespace talvorin
