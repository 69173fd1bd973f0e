/*
 * Decompresses on a second thread into a ring of blocks, so that data is ready when the reader
 * asks. run() fills the slot at written_ and next() hands out the one at read_; mutex_ guards the
 * counters and flags. A span from next() is valid until the following call, which frees its block.
 */
#include "update/inflate_ahead.hpp"

namespace talvorin::update {

InflateAhead::InflateAhead(std::span<const std::uint8_t> compressed)
    : reader_(compressed), blocks_(kBlocks) {
  for (Block& block : blocks_) block.bytes.resize(kBlockBytes);
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void InflateAhead::run(std::stop_token stop) {
  for (;;) {
    std::unique_lock lock(mutex_);
    // A block is free when neither waiting to be read nor held by the reader.
    const bool free = changed_.wait(
        lock, stop, [this] { return written_ - read_ + (holding_ ? 1 : 0) < blocks_.size(); });
    if (!free) return;
    Block& block = blocks_[written_ % blocks_.size()];
    lock.unlock();

    // Runs unlocked: next() cannot reach this slot until written_ is raised.
    auto filled = reader_.read(block.bytes);

    lock.lock();
    if (!filled) {
      error_ = filled.error();
      finished_ = true;
    } else {
      block.size = *filled;
      ++written_;
      finished_ = *filled == 0;
    }
    changed_.notify_all();
    if (finished_) return;
  }
}

Result<std::span<const std::uint8_t>> InflateAhead::next() {
  std::unique_lock lock(mutex_);
  if (holding_) {
    holding_ = false;
    changed_.notify_all();
  }
  changed_.wait(lock, [this] { return read_ < written_ || finished_; });
  if (read_ < written_) {
    const Block& block = blocks_[read_ % blocks_.size()];
    ++read_;
    holding_ = true;
    return std::span<const std::uint8_t>(block.bytes.data(), block.size);
  }
  // Blocks filled before a failure are handed out first.
  if (error_) return *error_;
  return std::span<const std::uint8_t>();
}

}  // namespace talvorin::update
