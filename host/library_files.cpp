/*
 * Turns a library URL and an optional Range header into a status, headers and a span of bytes,
 * without reading the file itself. The URL is first reduced to one bare video name, which is
 * looked up in the folder and must be a regular file. Its size then decides how the range is read:
 * no usable range gives the whole file, a range past the end gives 416, and the rest gives 206.
 */
#include "host/library_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "host/scheme_handler.hpp"

namespace talvorin {
namespace {

struct VideoType {
  std::string_view extension;
  std::string_view content_type;
};
constexpr std::array kVideoTypes = {
    VideoType{".mp4", "video/mp4"},
    VideoType{".m4v", "video/mp4"},
    VideoType{".mov", "video/quicktime"},
    VideoType{".webm", "video/webm"},
};

std::optional<std::string_view> content_type_of(std::string_view name) {
  for (const auto& type : kVideoTypes) {
    // The strict comparison refuses a bare ".mp4", which has no name before its extension. Case
    // counts, so "a.MP4" has no type here.
    if (name.size() > type.extension.size() && name.ends_with(type.extension)) {
      return type.content_type;
    }
  }
  return std::nullopt;
}

// The one file name the URL names, or nothing when it names anything else: a
// path below the folder, a hidden file, an unfinished download.
std::optional<std::string> file_name_of(std::string_view url) {
  if (!is_library_request(url)) return std::nullopt;
  std::string_view rest = url.substr(kPageOrigin.size() + kLibraryPath.size());
  // The query is cut off before decoding, so an encoded "?" stays part of the name. The checks
  // come after decoding, so an encoded slash is caught too.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string name = percent_decode(rest);
  if (name.empty() || name.starts_with('.') || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos || !content_type_of(name)) {
    return std::nullopt;
  }
  return name;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that is no digit, so "12x" is refused by the end check
  // and a number too large for 64 bits by the error.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct Span {
  std::uint64_t first;
  std::uint64_t last;
};

// One range of "bytes=first-last", "bytes=first-" or "bytes=-suffix". nullopt
// for a form this does not read (several ranges, other units): the whole file
// is sent then. `unsatisfiable` for a range that starts past the end.
struct ParsedRange {
  std::optional<Span> span;
  bool unsatisfiable = false;
};

ParsedRange parse_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return {};
  header.remove_prefix(prefix.size());
  const auto dash = header.find('-');
  if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) return {};
  const std::string_view first_text = header.substr(0, dash);
  const std::string_view last_text = header.substr(dash + 1);
  if (first_text.empty()) {
    const auto suffix = number(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {std::nullopt, true};
    // For a file of 1000 bytes, "-300" gives 700 to 999, and "-5000" is cut to the whole file, 0
    // to 999.
    const std::uint64_t count = std::min(*suffix, size);
    return {Span{size - count, size - 1}, false};
  }
  const auto first = number(first_text);
  if (!first) return {};
  // An empty file has no last byte, and size - 1 would wrap around; the check of first against
  // size below refuses its ranges.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = number(last_text);
    if (!given || *given < *first) return {};
    last = std::min(*given, last);
  }
  if (*first >= size) return {std::nullopt, true};
  return {Span{*first, last}, false};
}

}  // namespace

bool is_library_request(std::string_view url) {
  return url.starts_with(kPageOrigin) && url.substr(kPageOrigin.size()).starts_with(kLibraryPath);
}

LibraryAnswer answer_library_request(const std::filesystem::path& folder, std::string_view url,
                                     std::optional<std::string_view> range) {
  const auto name = file_name_of(url);
  const LibraryAnswer not_found{404, {{"Content-Type", "text/plain"}}, {}, 0, 0};
  if (!name || folder.empty()) return not_found;
  const std::filesystem::path file = folder / *name;
  // A link in the folder could point anywhere: only the folder's own files.
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return not_found;
  const auto size = static_cast<std::uint64_t>(info.st_size);

  LibraryAnswer answer;
  // The type has a value here, since file_name_of accepts only names that have one.
  answer.headers = {{"Content-Type", std::string(*content_type_of(*name))},
                    {"Accept-Ranges", "bytes"},
                    {"Access-Control-Allow-Origin", std::string(kPageOrigin)}};
  const ParsedRange parsed = range ? parse_range(*range, size) : ParsedRange{};
  if (parsed.unsatisfiable) {
    answer.status = 416;
    answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return answer;
  }
  answer.file = file;
  if (parsed.span) {
    answer.status = 206;
    Span span = *parsed.span;
    // Decided before the cut below, so a range that reaches the end keeps its full length.
    answer.to_end = span.last + 1 == size;
    // "bytes=0-19999999" of a 50000000-byte file ends at 16777215 instead, a length of 16777216.
    if (!answer.to_end) span.last = std::min(span.last, span.first + kLongestSlice - 1);
    answer.offset = span.first;
    answer.length = span.last - span.first + 1;
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                                     std::to_string(span.last) + "/" +
                                                     std::to_string(size));
  } else {
    answer.length = size;
    answer.to_end = true;
  }
  answer.headers.emplace_back("Content-Length", std::to_string(answer.length));
  return answer;
}

}  // namespace talvorin
