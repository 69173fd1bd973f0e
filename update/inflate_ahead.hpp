#pragma once
// Decompresses a gzip file held in memory on a thread of its own, a few
// blocks ahead of whoever reads the output, so that decompressing overlaps
// with what is done with the data: on two cores, what `gzip -dc | tar x` does
// with two processes. At most kBlocks blocks are held at once.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/result.hpp"
#include "update/gzip_reader.hpp"

namespace talvorin::update {

class InflateAhead {
 public:
  static constexpr std::size_t kBlocks = 8;
  static constexpr std::size_t kBlockBytes = std::size_t{256} << 10;

  // `compressed` must outlive this object.
  explicit InflateAhead(std::span<const std::uint8_t> compressed);
  InflateAhead(const InflateAhead&) = delete;
  InflateAhead& operator=(const InflateAhead&) = delete;
  ~InflateAhead() = default;  // the thread is stopped and joined first

  // The next decompressed block, in order; empty at the end of the data. A
  // block stays valid until the next call.
  Result<std::span<const std::uint8_t>> next();

 private:
  struct Block {
    std::vector<std::uint8_t> bytes;
    std::size_t size = 0;
  };

  void run(std::stop_token stop);

  GzipReader reader_;  // the thread's alone
  std::vector<Block> blocks_;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t written_ = 0;  // blocks filled so far
  std::size_t read_ = 0;     // blocks handed out so far
  bool holding_ = false;     // the reader still holds block read_ - 1
  bool finished_ = false;    // no block follows written_ - 1
  std::optional<Error> error_;

  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace talvorin::update
