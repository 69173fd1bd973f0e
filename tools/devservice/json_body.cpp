/*
 * Checks nesting with a flat scan that keeps only a counter, so nlohmann::json builds a document
 * only after its depth is known.
 */
#include "tools/devservice/json_body.hpp"

namespace talvorin::devservice {

bool nests_deeper_than(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character: the quote in \" doesn't end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Stray closers can't wrap the unsigned count; the parser rejects them later.
      --depth;
    }
  }
  return false;
}

Result<nlohmann::json> parse_body(std::string_view text, std::size_t max_depth,
                                  std::string too_deep) {
  if (text.empty()) return nlohmann::json();
  if (nests_deeper_than(text, max_depth)) return fail(std::move(too_deep));
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return fail("请求体不是有效的 JSON");
  return document;
}

}  // namespace talvorin::devservice
