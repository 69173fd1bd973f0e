#pragma once
// Answers the page's requests for kept videos, talvorin://localhost/library/<name>,
// from the library folder, with byte ranges so that the video element can
// seek. Only plain video files directly in the folder are served. Knows
// nothing of the window system: it says which bytes of which file to send.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvorin {

inline constexpr std::string_view kLibraryPath = "/library/";

// True when `url` names a file of the library, so that this answers it.
bool is_library_request(std::string_view url);

// A range that ends before the file does is read into memory; one longer than
// this is shortened to it, and its Content-Range says so.
inline constexpr std::uint64_t kLongestSlice = 16 * 1024 * 1024;

struct LibraryAnswer {
  int status = 200;  // 200, 206, 404 or 416
  std::vector<std::pair<std::string, std::string>> headers;
  std::filesystem::path file;  // empty unless bytes are sent
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool to_end = false;  // the bytes run to the end of the file, which can be streamed
};

// `range` is the request's Range header, when it sent one. A range the file
// cannot satisfy is 416; a malformed one is ignored, as HTTP has it.
LibraryAnswer answer_library_request(const std::filesystem::path& folder, std::string_view url,
                                     std::optional<std::string_view> range);

}  // namespace talvorin
