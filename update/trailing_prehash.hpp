#pragma once
// Takes the prehash of a buffer that grows as a download arrives, on a thread
// of its own that trails the appended bytes, so that the digest is ready soon
// after the last byte instead of the whole buffer being read again then.
//
// The buffer may only move (a reallocation) after before_move(); from then on
// the rest is hashed on the caller's thread, as it is appended.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

#include "update/minisign.hpp"

namespace talvorin::update {

class TrailingPrehash {
 public:
  TrailingPrehash();
  TrailingPrehash(const TrailingPrehash&) = delete;
  TrailingPrehash& operator=(const TrailingPrehash&) = delete;
  ~TrailingPrehash() = default;  // the thread is stopped and joined first

  // The buffer now holds `size` bytes at `data`; the bytes before the previous
  // size are unchanged and, unless before_move() came between, at the same
  // place.
  void grew(const std::uint8_t* data, std::size_t size);

  // Returns once the thread has hashed everything handed to it and ended.
  void before_move();

  // The digest of every byte handed on; call once, after the last grew().
  minisign::Prehash finish();

 private:
  void run(std::stop_token stop);

  minisign::Prehasher hasher_;  // the thread's until it has ended

  std::mutex mutex_;
  std::condition_variable_any changed_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;    // bytes handed on
  std::size_t hashed_ = 0;  // bytes hashed
  bool draining_ = false;   // the thread ends once it has caught up
  bool trailing_ = true;    // the thread is still running

  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace talvorin::update
