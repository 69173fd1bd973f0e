/*
 * Checks the order and the pacing in which channel payloads and answers leave the queue. Adding a
 * delivery returns a wake, which tells the caller whether to arrange a frame, a run of answers or
 * nothing; the caller then takes what is due. A frame hands over leading answers, one batch of
 * payloads and trailing answers, and says whether another frame is needed. Most tests pass times
 * in by hand instead of sleeping, and the last one runs real threads.
 */
#include "host/bridge/delivery_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvorin::bridge {
namespace {

using namespace std::chrono_literals;
using Wake = DeliveryQueue::Wake;

const DeliveryQueue::Clock::time_point t0{std::chrono::seconds(1000)};

ChannelDelivery payload(int n, uint32_t channel = 1) {
  return {0, channel, Json{{"index", n}, {"message", n}}};
}

// What the page would see: channel payloads and answers, in the order they reach it.
struct Page {
  std::vector<std::string> seen;
  int scripts = 0;

  // The answer keeps a pointer to this page, so the page must stay in place until the answer has
  // run.
  DeliveryQueue::Answer answer(const std::string& name) {
    return [this, name] { seen.push_back(name); };
  }
  // Leading answers, batch, trailing answers: this order is the one the deliveries were added in.
  // A batch counts as one script whatever its size, and an empty one as none.
  void run(DeliveryQueue::Frame& frame) {
    for (auto& answer : frame.leading) answer();
    if (!frame.batch.empty()) ++scripts;
    for (const auto& one : frame.batch) seen.push_back("m" + one.payload["message"].dump());
    for (auto& answer : frame.trailing) answer();
  }
};

// Added as m0, m1, r, m2. The first frame stops behind r, because taking m2 into the same batch
// would put it ahead of the answer. So m2 needs a second frame, one full interval later.
TEST(delivery_queue, an_answer_goes_after_the_payloads_before_it_and_before_those_after) {
  DeliveryQueue queue;
  Page page;
  EXPECT_EQ(queue.add_payload(payload(0), t0).kind, Wake::kFrame);
  EXPECT_EQ(queue.add_payload(payload(1), t0).kind, Wake::kNothing);
  EXPECT_EQ(queue.add_answer(page.answer("r")).kind, Wake::kNothing)
      << "an answer behind a payload waits for that payload's frame";
  EXPECT_EQ(queue.add_payload(payload(2), t0).kind, Wake::kNothing);

  auto first = queue.take_frame(t0);
  page.run(first);
  EXPECT_EQ(page.seen, (std::vector<std::string>{"m0", "m1", "r"}));
  ASSERT_EQ(first.next.kind, Wake::kFrame) << "the payload behind the answer needs a frame";
  EXPECT_EQ(first.next.delay, DeliveryQueue::kFrame);

  auto second = queue.take_frame(t0 + DeliveryQueue::kFrame);
  page.run(second);
  EXPECT_EQ(page.seen, (std::vector<std::string>{"m0", "m1", "r", "m2"}));
  EXPECT_EQ(second.next.kind, Wake::kNothing);
  EXPECT_EQ(page.scripts, 2);
}

TEST(delivery_queue, the_payloads_of_one_frame_go_as_one_batch_in_order) {
  DeliveryQueue queue;
  Page page;
  int wakes = 0;
  // The payloads are 10 microseconds apart, so the last is added 4.99 ms after t0, before the
  // frame is taken. They rotate over channels 1 to 3, and a change of channel must not split the
  // batch.
  for (int n = 0; n < 500; ++n) {
    const auto wake = queue.add_payload(payload(n, n % 3 + 1), t0 + n * 10us);
    if (wake.kind != Wake::kNothing) ++wakes;
  }
  EXPECT_EQ(wakes, 1);
  auto frame = queue.take_frame(t0 + 10ms);
  ASSERT_EQ(frame.batch.size(), 500u);
  for (int n = 0; n < 500; ++n) {
    EXPECT_EQ(frame.batch[n].payload["message"], n);
    EXPECT_EQ(frame.batch[n].channel, static_cast<uint32_t>(n % 3 + 1));
  }
  page.run(frame);
  EXPECT_EQ(page.scripts, 1);
  EXPECT_EQ(frame.next.kind, Wake::kNothing);
  EXPECT_TRUE(queue.take_frame(t0 + 30ms).batch.empty());
}

TEST(delivery_queue, an_answer_with_nothing_before_it_goes_at_once) {
  DeliveryQueue queue;
  Page page;
  EXPECT_EQ(queue.add_answer(page.answer("a")).kind, Wake::kAnswers);
  EXPECT_EQ(queue.add_answer(page.answer("b")).kind, Wake::kNothing)
      << "the first answer's wake takes this one too";
  for (auto& answer : queue.take_answers()) answer();
  EXPECT_EQ(page.seen, (std::vector<std::string>{"a", "b"}));
  // Taking the answers used up the earlier wake, so the next answer has to ask for a new one or it
  // would stay in the queue.
  EXPECT_EQ(queue.add_answer(page.answer("c")).kind, Wake::kAnswers);
  for (auto& answer : queue.take_answers()) answer();
  EXPECT_EQ(page.seen, (std::vector<std::string>{"a", "b", "c"}));
}

// Two wakes are outstanding here, one for a and one for the payload's frame. Taking answers stops
// at the first payload, so b stays behind m0 and goes with its frame.
TEST(delivery_queue, answers_at_the_head_do_not_take_payloads_with_them) {
  DeliveryQueue queue;
  Page page;
  EXPECT_EQ(queue.add_answer(page.answer("a")).kind, Wake::kAnswers);
  EXPECT_EQ(queue.add_payload(payload(0), t0).kind, Wake::kFrame);
  EXPECT_EQ(queue.add_answer(page.answer("b")).kind, Wake::kNothing);
  for (auto& answer : queue.take_answers()) answer();
  EXPECT_EQ(page.seen, (std::vector<std::string>{"a"}));
  auto frame = queue.take_frame(t0);
  page.run(frame);
  EXPECT_EQ(page.seen, (std::vector<std::string>{"a", "m0", "b"}));
}

// The frame overtakes the wake arranged for a and hands a over itself. That wake then finds
// nothing to take, so a is not answered twice.
TEST(delivery_queue, a_frame_that_comes_first_takes_the_answers_at_the_head_first) {
  DeliveryQueue queue;
  Page page;
  queue.add_answer(page.answer("a"));
  queue.add_payload(payload(0), t0);
  auto frame = queue.take_frame(t0);
  page.run(frame);
  EXPECT_EQ(page.seen, (std::vector<std::string>{"a", "m0"}));
  EXPECT_TRUE(queue.take_answers().empty());
}

TEST(delivery_queue, frames_stay_a_frame_apart) {
  DeliveryQueue queue;
  EXPECT_EQ(queue.add_payload(payload(0), t0).delay, 0ms) << "the first payload waits for nothing";
  queue.take_frame(t0);
  auto wake = queue.add_payload(payload(1), t0 + 5ms);
  EXPECT_EQ(wake.kind, Wake::kFrame);
  // A frame lasts 16 ms: one was taken at 0 and this payload comes at 5, so 11 are left. At 100
  // the interval since 16 has long passed, and the delay is 0.
  EXPECT_EQ(wake.delay, 11ms);
  queue.take_frame(t0 + 16ms);
  EXPECT_EQ(queue.add_payload(payload(2), t0 + 100ms).delay, 0ms);
  queue.take_frame(t0 + 100ms);
  // Answers alone run no script, so they do not move the frames.
  queue.add_answer([] {});
  queue.take_frame(t0 + 110ms);
  // Counted from the last frame with a payload, at 100: 100 + 16 - 112 = 4. Had the frame at 110,
  // which held an answer alone, been counted, the delay would be 14.
  EXPECT_EQ(queue.add_payload(payload(3), t0 + 112ms).delay, 4ms);
}

// The main loop stand-in: wakes are queued as sources would be, and only a
// wake leads to taking; a lost wake leaves deliveries behind and fails.
TEST(delivery_queue, payloads_and_answers_from_worker_threads_keep_each_thread_order) {
  DeliveryQueue queue;
  std::mutex mutex;
  std::condition_variable woken;
  std::deque<Wake::Kind> wakes;
  // Called by the workers and by the main loop, hence the lock. The delay is dropped and frames
  // are taken as soon as they are asked for, since this test is about order and not pacing.
  auto arrange = [&](Wake wake) {
    if (wake.kind == Wake::kNothing) return;
    std::lock_guard lock(mutex);
    wakes.push_back(wake.kind);
    woken.notify_one();
  };

  constexpr int kThreads = 4, kPayloads = 2000, kAnswerEvery = 100;
  std::vector<std::string> seen;  // main thread only
  {
    // Leaving the block joins these threads, so none of them still uses the queue when the result
    // is checked, even if the loop gave up at its time limit.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int n = 0; n < kPayloads; ++n) {
          arrange(queue.add_payload({0, static_cast<uint32_t>(t + 1), Json(n)}));
          if (n % kAnswerEvery == kAnswerEvery - 1) {
            arrange(queue.add_answer([&seen, t, n] {
              seen.push_back("r" + std::to_string(t) + ":" + std::to_string(n));
            }));
          }
        }
      });
    }
    // 4 * (2000 + 2000 / 100) = 8080 deliveries.
    const std::size_t expected = kThreads * (kPayloads + kPayloads / kAnswerEvery);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (seen.size() < expected && std::chrono::steady_clock::now() < limit) {
      Wake::Kind kind;
      {
        std::unique_lock lock(mutex);
        // Waking up every 200 ms lets the loop look at its limit. A lost wake then ends in a wrong
        // count instead of a hang.
        if (!woken.wait_for(lock, 200ms, [&] { return !wakes.empty(); })) continue;
        kind = wakes.front();
        wakes.pop_front();
      }
      if (kind == Wake::kAnswers) {
        for (auto& answer : queue.take_answers()) answer();
        continue;
      }
      auto frame = queue.take_frame();
      for (auto& answer : frame.leading) answer();
      for (const auto& one : frame.batch) {
        seen.push_back("m" + std::to_string(one.channel - 1) + ":" + one.payload.dump());
      }
      for (auto& answer : frame.trailing) answer();
      // Payloads behind a trailing answer depend on this wake. Adding them may have returned
      // nothing to arrange, so dropping it could strand them.
      arrange(frame.next);
    }
  }
  ASSERT_EQ(seen.size(),
            static_cast<std::size_t>(kThreads * (kPayloads + kPayloads / kAnswerEvery)))
      << "every delivery was handed over";
  std::map<int, int> next;  // per thread: the next payload expected
  for (const auto& entry : seen) {
    // In m2:17 the number read from the second character stops at the colon and gives thread 2;
    // the part after the colon gives 17.
    const int t = std::stoi(entry.substr(1));
    const int n = std::stoi(entry.substr(entry.find(':') + 1));
    if (entry[0] == 'm') {
      ASSERT_EQ(n, next[t]) << "payloads of one thread stay in order";
      ++next[t];
    } else {
      // For r2:99 the next payload expected of thread 2 must be 100: 0 to 99 have arrived, and 100
      // has not slipped in ahead of the answer.
      ASSERT_EQ(next[t], n + 1) << "an answer comes right after the payloads sent before it";
    }
  }
}

}  // namespace
}  // namespace talvorin::bridge
