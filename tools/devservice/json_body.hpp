#pragma once
// Parsing the JSON documents that requests carry. They are the users' own
// text: the parser keeps state for every level of nesting, and copying or
// writing a document out recurses once per level, so a document is measured
// before it is built and refused when it nests too deep.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace talvorin::devservice {

// Whether `text` opens more than `max_depth` arrays and objects inside one
// another, counted outside strings. Stops at the first level too many.
bool nests_deeper_than(std::string_view text, std::size_t max_depth);

// The document in `text`, null for an empty body. A body nested deeper than
// `max_depth` is refused with `too_deep`, one that is not JSON with the
// service's text for that.
Result<nlohmann::json> parse_body(std::string_view text, std::size_t max_depth,
                                  std::string too_deep);

}  // namespace talvorin::devservice
