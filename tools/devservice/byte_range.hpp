#pragma once
// Which part of a file an HTTP Range header asks for. Only one range of bytes
// is served; anything else is answered with the whole file, as a server may.

#include <cstdint>
#include <string_view>

namespace talvorin::devservice {

struct ByteRange {
  enum class Kind { whole, part, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;  // with `last`, inclusive; set for `part`
  std::uint64_t last = 0;

  std::uint64_t length() const { return last - first + 1; }
};

// `header` is the request's Range value (empty when it sent none); `size` the
// file's length in bytes.
ByteRange pick_byte_range(std::string_view header, std::uint64_t size);

}  // namespace talvorin::devservice
