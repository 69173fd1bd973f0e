#pragma once
// One page's deliveries in the order the host produces them: channel payloads,
// which reach the page by running a script in its web view, and answers to the
// page's calls, which go back by their own way. Any thread may add to it; the
// main thread takes from it. Scripts are costly for the web process, so the
// payloads are gathered and go at most once per frame as one batch; an answer
// never overtakes a payload added before it, and one with nothing before it
// goes at once.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <variant>
#include <vector>

#include "host/bridge/command_group.hpp"

namespace talvorin::bridge {

// One payload for one channel of the page that was shown when the channel
// was opened (`page` counts the view's committed loads).
struct ChannelDelivery {
  uint64_t page = 0;
  uint32_t channel = 0;
  Json payload;
};

class DeliveryQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Answer = std::function<void()>;

  static constexpr Clock::duration kFrame = std::chrono::milliseconds(16);

  // What the main thread has to arrange after an addition.
  struct Wake {
    enum Kind { kNothing, kAnswers, kFrame } kind = kNothing;
    // For kFrame: how long to wait, so that frames stay kFrame apart.
    Clock::duration delay{};
  };

  // What one frame hands over, in this order: the answers at the head, one
  // batch of payloads, then the answers that were added after them.
  struct Frame {
    std::vector<Answer> leading;
    std::vector<ChannelDelivery> batch;
    std::vector<Answer> trailing;
    // Payloads wait behind the trailing answers: call take_frame again then.
    Wake next;
  };

  Wake add_payload(ChannelDelivery delivery, Clock::time_point now = Clock::now());
  Wake add_answer(Answer answer);

  // After a kAnswers wake: the answers at the head, none that waits behind a payload.
  std::vector<Answer> take_answers();
  // After a kFrame wake.
  Frame take_frame(Clock::time_point now = Clock::now());

 private:
  Clock::duration frame_delay(Clock::time_point now) const;
  void move_head_answers(std::vector<Answer>& answers);  // with mutex_ held

  std::mutex mutex_;
  std::deque<std::variant<ChannelDelivery, Answer>> entries_;
  // Set while a wake of that kind has been handed out and not yet taken, so
  // that each is arranged once.
  bool answers_due_ = false;
  bool frame_due_ = false;
  Clock::time_point last_frame_{};
};

}  // namespace talvorin::bridge
