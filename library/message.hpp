#pragma once
// Fills the {name} places of a message kept as a constant, in one pass, so
// that a value holding braces is never filled in again.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace talvorin::library {

inline std::string fill(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  while (!text.empty()) {
    const std::size_t open = text.find('{');
    const std::size_t close = text.find('}', open);
    if (open == std::string_view::npos || close == std::string_view::npos) break;
    out.append(text.substr(0, open));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    bool known = false;
    for (const auto& [key, value] : values) {
      if (key == name) {
        out.append(value);
        known = true;
        break;
      }
    }
    if (!known) out.append(text.substr(open, close - open + 1));
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

}  // namespace talvorin::library
