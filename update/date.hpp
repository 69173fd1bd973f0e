#pragma once
// RFC 3339 date-times as the release feed writes them.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace talvorin::update {

struct DateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC
};

// The failure explains what is wrong, for example "the 'month' component is out of range".
Result<DateTime> parse_rfc3339(std::string_view text);

// "2024-05-06T07:08:09.5+02:00"; a zero offset is written "Z", fractions without trailing zeros.
std::string format_rfc3339(const DateTime& time);

}  // namespace talvorin::update
