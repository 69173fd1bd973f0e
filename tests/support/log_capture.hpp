/*
 * Swaps in a log sink that copies each line under a mutex, so lines() can run beside threads that
 * still log, and the destructor puts the previous sink back.
 */
#pragma once
// Takes the program's log lines for as long as it lives.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace talvorin::testing {

class LogCapture {
 public:
  LogCapture() {
    previous_ = redirect_log([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { redirect_log(std::move(previous_)); }
  // The installed sink holds this object's address, so it cannot be copied.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

}  // namespace talvorin::testing
