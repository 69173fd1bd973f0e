#pragma once
// The interface files compiled into the executable: an immutable table from an
// absolute path to the Brotli-compressed content.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/result.hpp"

namespace talvorin {

struct Asset {
  std::string_view path;
  std::string_view content_type;
  std::span<const unsigned char> stored;  // Brotli
  std::size_t content_size;
};

class AssetTable {
 public:
  AssetTable(std::initializer_list<Asset> assets);

  // Exact path, constant time. Null when absent.
  const Asset* find(std::string_view path) const;
  // Decompresses afresh on every call.
  static Result<std::string> content(const Asset& asset);

 private:
  std::unordered_map<std::string_view, Asset> assets_;
};

inline constexpr std::size_t kWindowIconSide = 32;
inline constexpr std::size_t kWindowIconBytes = kWindowIconSide * kWindowIconSide * 4;

// Defined by the generated source of the build.
const AssetTable& embedded_assets();
std::span<const unsigned char, kWindowIconBytes> default_window_icon();

}  // namespace talvorin
