#pragma once
// Decompresses a gzip file held in memory, a piece at a time. Every member of
// the file is read in turn, and each is checked against the CRC-32 and length
// in its trailer. Bytes after the last member that do not start another one
// are ignored, as gzip itself does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "support/result.hpp"

struct inflate_state;

namespace talvorin::update {

class GzipReader {
 public:
  explicit GzipReader(std::span<const std::uint8_t> compressed);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Fills `out` as far as the data goes; 0 once the last member has ended.
  Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  std::span<const std::uint8_t> input_;
  std::span<const std::uint8_t> rest_;    // what follows the decoder's position
  std::unique_ptr<inflate_state> state_;  // tens of KiB: kept off the stack
  bool started_ = false;                  // a member has begun
  bool in_member_ = false;
  bool ended_ = false;
};

}  // namespace talvorin::update
