/*
 * Recognises image formats from their leading bytes and builds an SVG picture around a photo. The
 * picture is one string put together in drawing order, so later elements cover earlier ones:
 * background, white card, photo, dark band, then text. The photo travels inside the SVG as a
 * base64 data URI, while headline and caption are XML-escaped on the way in. Nothing here keeps
 * state between calls.
 */
#include "tools/devservice/media.hpp"

#include <sodium.h>

#include "tools/devservice/brief.hpp"

namespace talvorin::devservice {
namespace {

std::string base64(std::string_view bytes) {
  // For 3 input bytes this is 5: four characters plus the NUL. Empty input gives 1, so the later
  // resize cannot underflow.
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the encoder counts the terminating NUL
  return out;
}

// Long hooks are broken into lines of at most this many code points.
constexpr std::size_t kLineLength = 16;

std::string text_lines(std::string_view text, int x, int first_y, int step) {
  std::string out;
  int y = first_y;
  for (int line = 0; line < 3 && !text.empty(); ++line, y += step) {
    std::string piece = utf8_prefix(text, kLineLength);
    // Advances by bytes, not code points, so the piece must still be the unaltered prefix here;
    // the ellipsis and escaping come afterwards. Cutting before escaping also keeps an entity from
    // being split across lines.
    text.remove_prefix(piece.size());
    if (line == 2 && !text.empty()) piece += "…";
    out += "<tspan x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\">" +
           xml_escape(piece) + "</tspan>";
  }
  return out;
}

}  // namespace

std::optional<std::string> sniff_image_type(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  // The size check comes first because substr throws when its start lies past the end. Bytes 4 to
  // 7 hold the RIFF chunk size, which varies and is skipped.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  return std::nullopt;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      // Escaping both quote kinds makes the result usable in attribute values as well as element
      // text.
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string render_frame_svg(std::string_view image_type, std::string_view image_bytes,
                             const FrameText& text) {
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"720\" height=\"1280\" "
      "viewBox=\"0 0 720 1280\">"
      "<defs><linearGradient id=\"bg\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\">"
      "<stop offset=\"0\" stop-color=\"#fff4ec\"/><stop offset=\"1\" stop-color=\"#f6c9b4\"/>"
      "</linearGradient></defs>"
      "<rect width=\"720\" height=\"1280\" fill=\"url(#bg)\"/>"
      "<circle cx=\"360\" cy=\"300\" r=\"150\" fill=\"#e8a48a\" opacity=\"0.55\"/>"
      "<rect x=\"230\" y=\"470\" width=\"260\" height=\"420\" rx=\"130\" fill=\"#e8a48a\" "
      "opacity=\"0.45\"/>"
      "<rect x=\"150\" y=\"560\" width=\"420\" height=\"420\" rx=\"28\" fill=\"#ffffff\"/>"
      "<image x=\"165\" y=\"575\" width=\"390\" height=\"390\" "
      "preserveAspectRatio=\"xMidYMid meet\" href=\"data:";
  // Inserted unescaped, so it must be a plain media type such as sniff_image_type returns.
  svg += image_type;
  svg += ";base64,";
  svg += base64(image_bytes);
  svg +=
      "\"/>"
      "<rect x=\"0\" y=\"1030\" width=\"720\" height=\"250\" fill=\"#000000\" opacity=\"0.55\"/>"
      "<text font-family=\"sans-serif\" font-size=\"40\" font-weight=\"700\" fill=\"#ffffff\">";
  // Baselines fall at 1090, 1142 and 1194, inside the band that spans 1030 to 1280.
  svg += text_lines(text.headline, 40, 1090, 52);
  svg +=
      "</text><text x=\"40\" y=\"70\" font-family=\"sans-serif\" font-size=\"26\" "
      "fill=\"#7a4a3a\">";
  svg += xml_escape(text.caption);
  svg += "</text></svg>";
  return svg;
}

}  // namespace talvorin::devservice
