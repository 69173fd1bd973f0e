#pragma once
// The file names people see in their Videos folder:
// "{yyyy-mm-dd} {selling point} {国内|海外}.{ext}", with " (2)", " (3)", …
// before the extension when a name is taken.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace talvorin::library {

inline constexpr std::size_t kSellingPointMaxCodePoints = 40;
inline constexpr std::string_view kDefaultExtension = "mp4";

// What a video's name is made of, as the service gave it.
struct NameParts {
  std::string date{};           // yyyy-mm-dd, local (see local_date)
  std::string selling_point{};  // any text; made safe here
  std::string market{};         // "cn": 国内; any other market: 海外
  std::string task_id{};        // stands in for a selling point with nothing left of it
};

// "国内" for "cn", "海外" for every other market, as the interface shows them.
std::string_view market_label(std::string_view market);

// Text made fit for one file name on Linux, macOS and the file systems of a
// USB stick: no `/ \ : * ? " < > |`, no control or invisible direction marks,
// whitespace runs as one space, no leading dot, no trailing space or dot, at
// most `max_code_points` code points (a cut never splits one). Bytes that are
// not UTF-8 are dropped.
std::string safe_file_text(std::string_view text,
                           std::size_t max_code_points = kSellingPointMaxCodePoints);

// "2026-12-16 真的好用 国内", without number or extension.
std::string base_name(const NameParts& parts);

// `base` + " (n)" for n > 1 + "." + `extension`.
std::string numbered_name(std::string_view base, int number, std::string_view extension);

// The first numbered name that `taken` refuses, counting from 1. After the
// numbers run out (which no real folder reaches) the name carries `fallback`.
std::string first_free_name(std::string_view base, std::string_view extension,
                            const std::function<bool(const std::string&)>& taken,
                            std::string_view fallback = {});

// The local calendar date of a service time ("2026-12-16T23:30:00.000Z",
// an offset, or no zone, which is read as UTC) as yyyy-mm-dd. A text that does
// not read as a time gives today's local date.
std::string local_date(std::string_view service_time);

}  // namespace talvorin::library
