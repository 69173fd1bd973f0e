#pragma once
// Sizes as the library's messages give them: decimal units, as file managers
// show them, one decimal ("12.3 MB").

#include <cstdint>
#include <cstdio>
#include <string>

namespace talvorin::library {

inline std::string readable_size(std::uint64_t bytes) {
  // Switched a little early, so that rounding never shows "1000.0 kB".
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  const char* unit = "kB";
  double amount = static_cast<double>(bytes) / 1e3;
  if (bytes >= 999'950'000) {
    unit = "GB", amount = static_cast<double>(bytes) / 1e9;
  } else if (bytes >= 999'950) {
    unit = "MB", amount = static_cast<double>(bytes) / 1e6;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", amount, unit);
  return text;
}

}  // namespace talvorin::library
