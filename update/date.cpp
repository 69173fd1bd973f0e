/*
 * Reads RFC 3339 text strictly from left to right into a DateTime and writes one back as text. The
 * parser drives a Reader that holds the unread rest: a successful read consumes its characters, so
 * the calls must follow the order of the text. The first failure ends the parse. The local time
 * and its offset are stored as written, not converted to UTC.
 */
#include "update/date.hpp"

#include <cstdio>

namespace talvorin::update {
namespace {

// Holds only a view, so the text must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  // Takes exactly `count` digits and checks the value against inclusive bounds. Nothing is
  // consumed unless both succeed: for a month, "07" gives 7 and "13" is out of range.
  Result<int> digits(int count, const char* component, int min, int max) {
    if (rest_.size() < static_cast<size_t>(count)) return fail("premature end of input");
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') {
        return fail(std::string("the '") + component + "' component could not be parsed");
      }
      value = value * 10 + (c - '0');
    }
    if (value < min || value > max) {
      return fail(std::string("the '") + component + "' component is out of range");
    }
    rest_.remove_prefix(count);
    return value;
  }

  // `choices` lists alternatives, not a sequence: one character matching any of them is consumed.
  Result<void> literal(std::string_view choices, const char* what) {
    if (rest_.empty()) return fail("premature end of input");
    if (choices.find(rest_.front()) == std::string_view::npos) {
      return fail(std::string("a character literal was not valid: expected ") + what);
    }
    rest_.remove_prefix(1);
    return {};
  }

  // Hands out a reference so that the parser can consume the fraction, whose length is not fixed.
  std::string_view& rest() { return rest_; }

 private:
  std::string_view rest_;
};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table; the parser has checked that before it
// calls.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

Result<DateTime> parse_rfc3339(std::string_view text) {
  Reader in(text);
  DateTime time;
  auto step = [](Result<int> parsed, int& field) -> Result<void> {
    if (!parsed) return parsed.error();
    field = *parsed;
    return {};
  };
  Result<void> ok;
  if (!(ok = step(in.digits(4, "year", 0, 9999), time.year))) return ok.error();
  if (!(ok = in.literal("-", "'-'"))) return ok.error();
  if (!(ok = step(in.digits(2, "month", 1, 12), time.month))) return ok.error();
  if (!(ok = in.literal("-", "'-'"))) return ok.error();
  if (!(ok = step(in.digits(2, "day", 1, 31), time.day))) return ok.error();
  // The range check above admits 31 for every month; this one needs year and month, and refuses
  // 2023-02-29 but not 2024-02-29.
  if (time.day > days_in_month(time.year, time.month)) {
    return fail("the 'day' component is out of range");
  }
  if (!(ok = in.literal("Tt ", "'T'"))) return ok.error();
  if (!(ok = step(in.digits(2, "hour", 0, 23), time.hour))) return ok.error();
  if (!(ok = in.literal(":", "':'"))) return ok.error();
  if (!(ok = step(in.digits(2, "minute", 0, 59), time.minute))) return ok.error();
  if (!(ok = in.literal(":", "':'"))) return ok.error();
  // A leap second, written as 60, is refused.
  if (!(ok = step(in.digits(2, "second", 0, 59), time.second))) return ok.error();

  std::string_view& rest = in.rest();
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    size_t count = 0;
    // Worth of the first fraction digit in nanoseconds: ".25" adds 2 * 100000000 and 5 * 10000000,
    // giving 250000000. After the ninth digit the scale reaches 0.
    std::uint32_t scale = 100000000;
    while (count < rest.size() && rest[count] >= '0' && rest[count] <= '9') {
      // Digits beyond nanoseconds are dropped.
      if (scale > 0) {
        time.nanosecond += static_cast<std::uint32_t>(rest[count] - '0') * scale;
        scale /= 10;
      }
      ++count;
    }
    if (count == 0) return fail("the 'subsecond' component could not be parsed");
    rest.remove_prefix(count);
  }

  if (rest.empty()) return fail("premature end of input");
  if (rest.front() == 'Z' || rest.front() == 'z') {
    rest.remove_prefix(1);
  } else {
    // Anything but '-' counts as plus for the moment; the literal check that follows refuses
    // whatever is neither sign.
    const int sign = rest.front() == '-' ? -1 : 1;
    if (!(ok = in.literal("+-", "an offset"))) return ok.error();
    int hours = 0;
    int minutes = 0;
    if (!(ok = step(in.digits(2, "offset hour", 0, 23), hours))) return ok.error();
    if (!(ok = in.literal(":", "':'"))) return ok.error();
    if (!(ok = step(in.digits(2, "offset minute", 0, 59), minutes))) return ok.error();
    // The sign covers hours and minutes together: "-05:30" becomes -(5 * 60 + 30) = -330.
    time.offset_minutes = sign * (hours * 60 + minutes);
  }
  if (!rest.empty()) return fail("unexpected trailing characters");
  return time;
}

std::string format_rfc3339(const DateTime& time) {
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", time.year,
                             time.month, time.day, time.hour, time.minute, time.second);
  std::string result(text, static_cast<size_t>(length));
  if (time.nanosecond != 0) {
    std::snprintf(text, sizeof text, ".%09u", static_cast<unsigned>(time.nanosecond));
    std::string fraction(text);
    // 500000000 prints as ".500000000" and is cut to ".5". The value is not zero here, so a digit
    // always remains after the point.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    result += fraction;
  }
  if (time.offset_minutes == 0) return result + "Z";
  // Splitting -330 directly would give -5 and -30, each with its own sign; the magnitude 330 gives
  // 5 and 30, written "-05:30".
  const int magnitude = time.offset_minutes < 0 ? -time.offset_minutes : time.offset_minutes;
  length = std::snprintf(text, sizeof text, "%c%02d:%02d", time.offset_minutes < 0 ? '-' : '+',
                         magnitude / 60, magnitude % 60);
  return result + std::string(text, static_cast<size_t>(length));
}

}  // namespace talvorin::update
