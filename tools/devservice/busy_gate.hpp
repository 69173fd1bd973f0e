#pragma once
// Counts the requests being answered at once and admits no more than a
// limit, as a gateway in front of the service does under load.

#include <mutex>
#include <optional>
#include <utility>

namespace talvorin::devservice {

class BusyGate {
 public:
  // One place among the requests being answered, given back when the ticket
  // goes, however its request ends.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

   private:
    friend class BusyGate;
    explicit Ticket(BusyGate& gate) : gate_(&gate) {}
    void release() {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave();
    }

    BusyGate* gate_;  // not owned; nullptr once given back
  };

  // A ticket, or none while `limit` requests hold one; a limit of 0 or less
  // admits every request, which is still counted, so that a limit switched
  // on while requests are running sees them.
  std::optional<Ticket> enter(int limit) {
    std::lock_guard lock(mutex_);
    if (limit > 0 && inside_ >= limit) return std::nullopt;
    ++inside_;
    return Ticket(*this);
  }

  int inside() const {
    std::lock_guard lock(mutex_);
    return inside_;
  }

 private:
  void leave() {
    std::lock_guard lock(mutex_);
    --inside_;
  }

  mutable std::mutex mutex_;
  int inside_ = 0;
};

}  // namespace talvorin::devservice
