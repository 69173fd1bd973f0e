#pragma once
// The program's log: lines on the standard error stream, which a desktop
// session's journal keeps. A test may take the lines instead.

#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace talvorin {

using LogSink = std::function<void(std::string_view line)>;

namespace detail {
struct Log {
  std::mutex mutex;
  LogSink sink;
};
inline Log& log() {
  static Log instance;
  return instance;
}
}  // namespace detail

// Writes one line; never throws, so that it may be called from a destructor.
inline void log_line(std::string_view line) noexcept {
  try {
    auto& log = detail::log();
    std::lock_guard lock(log.mutex);
    if (log.sink) {
      log.sink(line);
    } else {
      std::cerr << line << std::endl;
    }
  } catch (...) {
  }
}

// Sends the lines to `sink` (none: the standard error stream again); answers
// the sink it replaces.
inline LogSink redirect_log(LogSink sink) {
  auto& log = detail::log();
  std::lock_guard lock(log.mutex);
  return std::exchange(log.sink, std::move(sink));
}

}  // namespace talvorin
