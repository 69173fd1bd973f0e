/*
 * Stands in for the page's side of a command, so a test can hand it to a group and look at what
 * came back. An outcome is split into value, or error text and kind, and stored under one mutex
 * that the readers also take. An answer may therefore come from another thread, with wait()
 * blocking until it does.
 */
#pragma once
// A Reply that remembers its one answer and lets a test wait for it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "host/bridge/command_group.hpp"

namespace talvorin::bridge::testing {

class RecordingReply final : public Reply {
 public:
  void settle(Outcome outcome) override {
    if (outcome) {
      answer(std::move(outcome).value(), std::nullopt, std::nullopt);
    } else {
      // Copied out before the error is moved from below.
      const ErrorKind kind = outcome.error().kind;
      answer(std::nullopt, std::move(outcome).error().message, kind);
    }
  }

  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // The predicate also covers an answer that came before the wait. False means the limit ran
    // out.
    return done_.wait_for(lock, limit, [this] { return answers_ > 0; });
  }
  bool answered() const {
    std::lock_guard lock(mutex_);
    return answers_ > 0;
  }
  int answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::optional<Json> value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::optional<std::string> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::optional<ErrorKind> kind() const {
    std::lock_guard lock(mutex_);
    return kind_;
  }

 private:
  void answer(std::optional<Json> value, std::optional<std::string> error,
              std::optional<ErrorKind> kind) {
    {
      std::lock_guard lock(mutex_);
      // Only the first answer is stored. A second one just raises the count, so answers() reveals
      // it.
      if (answers_++ == 0) {
        value_ = std::move(value);
        error_ = std::move(error);
        kind_ = kind;
      }
    }
    done_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable done_;
  int answers_ = 0;
  std::optional<Json> value_;
  std::optional<std::string> error_;
  std::optional<ErrorKind> kind_;
};

}  // namespace talvorin::bridge::testing
