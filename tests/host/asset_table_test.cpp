// The table compiled into the program holds exactly the files of the
// interface build, and each decompresses to the file's bytes.
#include "host/asset_table.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "host/scheme_handler.hpp"

namespace talvorin {
namespace {

namespace fs = std::filesystem;

// Opened in binary mode so the bytes arrive unchanged for the comparison. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(EmbeddedAssets, every_built_file_round_trips_through_the_table) {
  const fs::path dist = TALVORIN_UI_DIST_DIR;
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Table keys are paths from the build's root with a leading slash and forward slashes, so
    // index.html at the top is looked up as "/index.html".
    const std::string path = "/" + fs::relative(entry.path(), dist).generic_string();
    const Asset* asset = embedded_assets().find(path);
    ASSERT_NE(asset, nullptr) << path;
    auto content = AssetTable::content(*asset);
    ASSERT_TRUE(content.ok()) << content.error().message;
    EXPECT_EQ(*content, read_file(entry.path())) << path;
    // The stored form must be strictly smaller than the content, so an empty file, or one that
    // compression does not shrink, would fail here.
    EXPECT_LT(asset->stored.size(), asset->content_size) << path;
  }
  EXPECT_EQ(files, 3u) << "the interface is one document, one script module and one stylesheet";
}

TEST(EmbeddedAssets, document_names_the_script_and_stylesheet_of_the_same_table) {
  auto document = AssetTable::content(*embedded_assets().find("/index.html"));
  ASSERT_TRUE(document.ok());
  // Group 1 captures the path with its leading slash, which is already the table's key form. The
  // backslash before the last quote is needed: a bracket directly followed by a quote would end
  // the raw string early.
  const std::regex script(R"(<script type="module" crossorigin src="(/assets/index-[^"]+\.js)\")");
  const std::regex style(
      R"(<link rel="stylesheet" crossorigin href="(/assets/index-[^"]+\.css)\")");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(*document, match, script)) << *document;
  EXPECT_NE(embedded_assets().find(match[1].str()), nullptr);
  ASSERT_TRUE(std::regex_search(*document, match, style)) << *document;
  EXPECT_NE(embedded_assets().find(match[1].str()), nullptr);
  EXPECT_NE(document->find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(document->find("<title>泊舟狸 · Talvorin</title>"), std::string::npos);
  EXPECT_NE(document->find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(document->find("<style"), std::string::npos);
  // The lookahead finds a script tag with no `src` before its closing bracket, that is, an inline
  // script. Together with the line above, this demands that all script and style come from
  // separate files.
  EXPECT_EQ(std::regex_search(*document, std::regex("<script(?![^>]*src=)")), false);
}

TEST(EmbeddedAssets, default_window_icon_is_the_application_icon_as_32_by_32_rgba) {
  const auto icon = default_window_icon();
  // 32 × 32 pixels of 4 bytes make 4096.
  ASSERT_EQ(icon.size(), 4096u);
  // Row 16, column 16 is pixel 16 × 32 + 16 = 528; its alpha is the fourth byte, at 528 × 4 + 3 =
  // 2115.
  EXPECT_EQ(icon[(16 * 32 + 16) * 4 + 3], 255) << "the centre pixel is opaque";

  GError* error = nullptr;
  const std::unique_ptr<GdkPixbuf, void (*)(gpointer)> png(
      gdk_pixbuf_new_from_file(TALVORIN_WINDOW_ICON_PNG, &error), g_object_unref);
  ASSERT_NE(png, nullptr) << error->message;
  // GdkPixbuf may pad its rows, so the stride can be more than the 128 bytes of 32 RGBA pixels.
  // Comparing row by row skips any padding.
  const int stride = gdk_pixbuf_get_rowstride(png.get());
  const guint8* rows = gdk_pixbuf_read_pixels(png.get());
  for (int y = 0; y < 32; ++y) {
    EXPECT_TRUE(std::equal(icon.begin() + y * 128, icon.begin() + (y + 1) * 128, rows + y * stride))
        << "row " << y << " differs from the icon's PNG";
  }
}

}  // namespace
}  // namespace talvorin
