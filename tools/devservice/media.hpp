#pragma once
// The media the stand-in produces: checks on uploaded images and the
// first-frame picture built around the product photo.

#include <optional>
#include <string>
#include <string_view>

namespace talvorin::devservice {

inline constexpr std::size_t kMaxImageBytes = 10 * 1024 * 1024;

// The media type the bytes really are, when they are a PNG, JPEG, WebP or GIF
// image; the declared type of an upload is not trusted.
std::optional<std::string> sniff_image_type(std::string_view bytes);

struct FrameText {
  std::string headline;  // the brief's hook
  std::string caption;   // who presents the product
};

// A 9:16 SVG first frame that shows the product photo (embedded, since an SVG
// loaded as an image may not fetch anything) with the hook over it.
std::string render_frame_svg(std::string_view image_type, std::string_view image_bytes,
                             const FrameText& text);

std::string xml_escape(std::string_view text);

}  // namespace talvorin::devservice
