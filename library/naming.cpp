/*
 * Builds file names for kept videos in the form "<date> <text> <market>.<extension>" out of values
 * the service sent. Free text is decoded from UTF-8, cleaned one code point at a time and encoded
 * again, so broken bytes and characters that disks refuse do not reach the name. When a name is
 * taken, a number in brackets is tried next. Service timestamps are parsed by hand and turned into
 * the day on the user's local calendar.
 */
#include "library/naming.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

namespace talvorin::library {
namespace {

constexpr char32_t kSpace = U' ';

// One code point from the front of `text`, or none for a byte that starts no
// well-formed sequence (overlong forms and surrogates included); `used` is
// the number of bytes read either way.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& used) {
  // char may be signed, and a negative value would break the comparisons and shifts below. `text`
  // must not be empty, as the first byte is read unchecked.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  // Stays 1 on every failure, so the caller skips just the bad byte and can still read a good
  // character right after it.
  used = 1;
  if (lead < 0x80) return lead;
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  // The lead byte's high bits give the length and its low bits the first part of the value.
  // `least` is the smallest value that needs this length: C0 80 would decode to 0, below 0x80, and
  // is refused as overlong.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9,
    // "é".
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  used = length;
  return value;
}

// The reverse of next_code_point, and relies on its checks: `c` must be a valid code point. U+56FD
// comes out as E5 9B BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Some of these, such as tab, newline and 0x85, are also in is_dropped. safe_file_text asks this
// first, so they become a blank and the words around them do not run together.
bool is_space(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Refused by Windows-formatted disks; `/` also by every system here.
bool is_reserved(char32_t c) {
  return std::u32string_view(U"/\\:*?\"<>|").find(c) != std::u32string_view::npos;
}

// Control characters, and the invisible marks that can make a name read
// differently from what it is (a right-to-left override can turn
// "…gpj.exe" into "…exe.jpg").
bool is_dropped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200B || c == 0x200E ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         c == 0xFFFE || c == 0xFFFF;
}

// Joiners only mean something between two characters.
bool is_trimmed_at_end(char32_t c) {
  // Windows ignores dots and blanks at the end of a name, so one ending that way would not keep
  // its spelling there.
  return c == kSpace || c == U'.' || c == 0x200C || c == 0x200D;
}

// `month` must be 1 to 12, as it indexes the table. Centuries are leap years only when divisible
// by 400: 2000 is one, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads `count` digits at `at`; none when any is missing.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (text.size() < at + count) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Takes "2024-03-05" alone or followed by a time, an optional fraction and an optional zone, as in
// "2024-03-05T01:30:00.25+08:00". A time without a zone counts as UTC; anything left over makes
// the whole text invalid.
std::optional<std::time_t> parse_service_time(std::string_view text) {
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  // The digits come first: a day found at 8 and 9 proves the text has ten characters, so the
  // indexing here and the substr(10) below stay in range.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  // The month is checked before days_in_month uses it as an index.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) {
    return std::nullopt;
  }
  int hour = 0, minute = 0, second = 0, offset_minutes = 0;
  std::string_view rest = text.substr(10);
  if (!rest.empty()) {
    if (rest[0] != 'T' && rest[0] != 't' && rest[0] != ' ') return std::nullopt;
    const auto h = digits(rest, 1, 2), m = digits(rest, 4, 2), s = digits(rest, 7, 2);
    // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
    if (!h || !m || !s || rest[3] != ':' || rest[6] != ':' || *h > 23 || *m > 59 || *s > 60) {
      return std::nullopt;
    }
    hour = *h, minute = *m, second = *s;
    rest.remove_prefix(9);
    if (!rest.empty() && rest[0] == '.') {
      // The fraction is checked for digits and then dropped, since the result counts whole
      // seconds.
      std::size_t end = 1;
      while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
      if (end == 1) return std::nullopt;
      rest.remove_prefix(end);
    }
    if (rest == "Z" || rest == "z") {
      rest = {};
    } else if (!rest.empty()) {
      if (rest[0] != '+' && rest[0] != '-') return std::nullopt;
      const auto oh = digits(rest, 1, 2);
      // Both "+08:00" and "+0800" are read; the colon only moves the minutes from position 3 to 4.
      // A bare "+08" has no minutes and is refused.
      const bool colon = rest.size() == 6 && rest[3] == ':';
      const auto om = digits(rest, colon ? 4 : 3, 2);
      if (!oh || !om || rest.size() != (colon ? 6u : 5u) || *oh > 23 || *om > 59) {
        return std::nullopt;
      }
      offset_minutes = (rest[0] == '-' ? -1 : 1) * (*oh * 60 + *om);
    }
  }
  using namespace std::chrono;
  const sys_days date{std::chrono::year(*year) / *month / *day};
  // The offset is subtracted to get UTC: 01:30 at +08:00 is 1 hour plus 30 - 480 minutes, which is
  // 17:30 on the day before.
  const auto utc = date + hours(hour) + minutes(minute - offset_minutes) + seconds(second);
  return static_cast<std::time_t>(utc.time_since_epoch().count());
}

std::string date_text(const std::tm& local) {
  char text[40];
  // tm counts years from 1900 and months from 0.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return text;
}

}  // namespace

std::string_view market_label(std::string_view market) { return market == "cn" ? "国内" : "海外"; }

// Reserved characters and blanks turn into single blanks, so "A/B: c" becomes "A B c". The result
// may be empty, for example for "...", so a caller needs a fallback.
std::string safe_file_text(std::string_view text, std::size_t max_code_points) {
  std::u32string kept;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t used = 0;
    const auto c = next_code_point(text.substr(at), used);
    at += used;
    if (!c) continue;
    if (is_space(*c) || is_reserved(*c)) {
      // A blank is added only after a non-blank, which drops leading ones and folds runs into one.
      if (!kept.empty() && kept.back() != kSpace) kept += kSpace;
    } else if (!is_dropped(*c)) {
      kept += *c;
    }
  }
  std::size_t start = 0;
  while (start < kept.size() && (kept[start] == kSpace || kept[start] == U'.')) ++start;
  // The limit counts code points, so no character is split in its bytes. The end is trimmed after
  // the cut because cutting can leave a blank or dot last.
  kept = kept.substr(start, max_code_points);
  while (!kept.empty() && is_trimmed_at_end(kept.back())) kept.pop_back();
  std::string out;
  for (const char32_t c : kept) append_utf8(out, c);
  return out;
}

// Falls back from the selling point to the task id and then to a fixed word, so the middle part is
// never empty. The date goes in as given, without cleaning.
std::string base_name(const NameParts& parts) {
  std::string point = safe_file_text(parts.selling_point);
  if (point.empty()) point = safe_file_text(parts.task_id);
  if (point.empty()) point = "video";
  return parts.date + " " + point + " " + std::string(market_label(parts.market));
}

// Number 1 adds nothing: "x.mp4" is followed by "x (2).mp4".
std::string numbered_name(std::string_view base, int number, std::string_view extension) {
  std::string name(base);
  if (number > 1) name += " (" + std::to_string(number) + ")";
  return name + "." + std::string(extension);
}

// Asks `taken` about full names, extension included, from number 1 upward. Once all numbers are
// used up, the name is built from `fallback` without asking, so it is only as distinct as that
// text.
std::string first_free_name(std::string_view base, std::string_view extension,
                            const std::function<bool(const std::string&)>& taken,
                            std::string_view fallback) {
  constexpr int kMostNumbers = 9999;
  for (int number = 1; number <= kMostNumbers; ++number) {
    std::string name = numbered_name(base, number, extension);
    if (!taken(name)) return name;
  }
  return numbered_name(std::string(base) + " " + safe_file_text(fallback), 1, extension);
}

// A text that does not parse gives today's date. Otherwise the day is the one on the local
// calendar: 2024-03-05T17:30:00Z is 2024-03-06 in a zone eight hours ahead of UTC.
std::string local_date(std::string_view service_time) {
  std::time_t when = std::time(nullptr);
  if (const auto parsed = parse_service_time(service_time)) {
    // A date without a time names the day itself, in no zone.
    if (service_time.size() == 10) return std::string(service_time);
    when = *parsed;
  }
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) {
    // Out of the calendar's range: the date as written is all there is.
    return std::string(service_time.substr(0, 10));
  }
  return date_text(local);
}

}  // namespace talvorin::library
