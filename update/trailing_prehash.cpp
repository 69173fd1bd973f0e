#include "update/trailing_prehash.hpp"

#include <algorithm>
#include <span>

namespace talvorin::update {
namespace {

// The thread wakes once this much has arrived, not for every piece, and hashes
// this much between two looks at the shared state: what before_move() may
// have to wait for.
constexpr std::size_t kStride = std::size_t{1} << 20;

}  // namespace

TrailingPrehash::TrailingPrehash()
    : thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

void TrailingPrehash::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!changed_.wait(lock, stop, [this] { return size_ - hashed_ >= kStride || draining_; })) {
      return;
    }
    if (hashed_ == size_) break;  // draining and caught up
    const std::span<const std::uint8_t> piece(data_ + hashed_, std::min(size_ - hashed_, kStride));
    lock.unlock();
    hasher_.update(piece);
    lock.lock();
    hashed_ += piece.size();
  }
  trailing_ = false;
  changed_.notify_all();
}

void TrailingPrehash::grew(const std::uint8_t* data, std::size_t size) {
  const std::lock_guard lock(mutex_);
  if (!trailing_) {
    hasher_.update(std::span(data + size_, size - size_));
    hashed_ = size;
  }
  data_ = data;
  const bool stride_ready = size_ - hashed_ < kStride && size - hashed_ >= kStride;
  size_ = size;
  if (stride_ready) changed_.notify_all();
}

void TrailingPrehash::before_move() {
  std::unique_lock lock(mutex_);
  draining_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !trailing_; });
}

minisign::Prehash TrailingPrehash::finish() {
  before_move();
  return hasher_.finish();
}

}  // namespace talvorin::update
