/*
 * Holds payloads and answers in one ordered queue and tells the caller when to come back for them.
 * Adding an entry returns a wake only if none of that kind is pending; taking entries clears the
 * flag, so the next addition can arrange a new one.
 */
#include "host/bridge/delivery_queue.hpp"

#include <algorithm>

namespace talvorin::bridge {

DeliveryQueue::Clock::duration DeliveryQueue::frame_delay(Clock::time_point now) const {
  // With the last frame at 100 ms, a call at 105 ms waits 11 ms and one at 130 ms waits none. The
  // upper bound covers a time read before the last frame was stamped.
  return std::clamp<Clock::duration>(last_frame_ + kFrame - now, Clock::duration::zero(), kFrame);
}

DeliveryQueue::Wake DeliveryQueue::add_payload(ChannelDelivery delivery, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  entries_.emplace_back(std::move(delivery));
  if (frame_due_) return {};
  frame_due_ = true;
  return {Wake::kFrame, frame_delay(now)};
}

DeliveryQueue::Wake DeliveryQueue::add_answer(Answer answer) {
  std::lock_guard lock(mutex_);
  const bool at_head = entries_.empty();
  entries_.emplace_back(std::move(answer));
  // Behind a payload it waits for that payload's frame, which is arranged.
  if (!at_head || answers_due_) return {};
  answers_due_ = true;
  return {Wake::kAnswers, {}};
}

void DeliveryQueue::move_head_answers(std::vector<Answer>& answers) {
  while (!entries_.empty() && std::holds_alternative<Answer>(entries_.front())) {
    answers.push_back(std::move(std::get<Answer>(entries_.front())));
    entries_.pop_front();
  }
}

std::vector<DeliveryQueue::Answer> DeliveryQueue::take_answers() {
  std::lock_guard lock(mutex_);
  answers_due_ = false;
  std::vector<Answer> answers;
  move_head_answers(answers);
  return answers;
}

DeliveryQueue::Frame DeliveryQueue::take_frame(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  frame_due_ = false;
  Frame frame;
  move_head_answers(frame.leading);
  // From answer, payload, payload, answer, payload, one call takes the first four and leaves the
  // last for another frame.
  while (!entries_.empty() && std::holds_alternative<ChannelDelivery>(entries_.front())) {
    frame.batch.push_back(std::move(std::get<ChannelDelivery>(entries_.front())));
    entries_.pop_front();
  }
  move_head_answers(frame.trailing);
  // Stamped before the next delay is computed, so leftover payloads wait a full frame after this
  // batch.
  if (!frame.batch.empty()) last_frame_ = now;
  if (!entries_.empty()) {
    frame_due_ = true;
    frame.next = {Wake::kFrame, frame_delay(now)};
  }
  return frame;
}

}  // namespace talvorin::bridge
