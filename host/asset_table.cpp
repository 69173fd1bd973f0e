/*
 * Finds embedded files by exact path and decompresses their Brotli bytes into a string of the
 * recorded size.
 */
#include "host/asset_table.hpp"

#include <brotli/decode.h>

namespace talvorin {

AssetTable::AssetTable(std::initializer_list<Asset> assets) {
  // For a duplicate path the first asset stays. Keys are views, so the path text must outlive the
  // table.
  for (const Asset& asset : assets) assets_.emplace(asset.path, asset);
}

const Asset* AssetTable::find(std::string_view path) const {
  auto it = assets_.find(path);
  return it == assets_.end() ? nullptr : &it->second;
}

Result<std::string> AssetTable::content(const Asset& asset) {
  std::string out(asset.content_size, '\0');
  size_t size = out.size();
  // size goes in as the buffer's capacity and comes back as the bytes written.
  const auto status = BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &size,
                                              reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.content_size) {
    return fail("failed to decompress embedded asset " + std::string(asset.path));
  }
  return out;
}

}  // namespace talvorin
