/*
 * Runs a pool of worker threads, and a serial queue on top of it, with tasks that overlap, throw,
 * block or watch for a stop. The tests learn what happened through atomics, recorded replies and
 * captured log lines. A gate pins a worker in place so that later tasks are certain to be still
 * queued when shutdown begins. Such a gate has to be opened before the pool is destroyed, because
 * destruction joins the workers.
 */
#include "host/bridge/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/bridge/recording_reply.hpp"
#include "tests/support/log_capture.hpp"

namespace talvorin::bridge {
namespace {

using namespace std::chrono_literals;
using testing::RecordingReply;

// Holds a worker until released, and tells when it has started.
struct Gate {
  std::atomic<bool> started = false;
  std::atomic<bool> open = false;
  void hold() {
    started = true;
    while (!open) std::this_thread::sleep_for(1ms);
  }
  void wait_started() {
    while (!started) std::this_thread::sleep_for(1ms);
  }
};

TEST(worker_pool, runs_tasks_concurrently_and_survives_a_throwing_task) {
  std::atomic<int> done{0};
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  WorkerPool pool(3);
  for (int i = 0; i < 9; ++i) {
    pool.post([&] {
      const int now = ++running;
      int seen = peak.load();
      // Raises the peak without overwriting a higher one. A failed exchange reloads `seen`, so if
      // this task holds 2 and another has just stored 3, the loop ends with 3 kept.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Keeps the task inside long enough for others to overlap it; without the pause one worker
      // could finish all nine before a second began.
      std::this_thread::sleep_for(30ms);
      --running;
      ++done;
    });
  }
  pool.post([] { throw std::runtime_error("a failing task"); });
  pool.post([&] { ++done; });
  // The deadline turns a lost task into a failed check instead of a hang. Ten is the nine counting
  // tasks plus the one posted after the throw.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (done < 10 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done, 10) << "queued work runs, also after a task threw";
  EXPECT_GT(peak, 1) << "tasks ran on more than one worker";
}

TEST(worker_pool, a_task_that_throws_is_logged_under_its_name) {
  talvorin::testing::LogCapture log;
  WorkerPool pool(1);
  std::atomic<bool> after = false;
  pool.post([] { throw std::runtime_error("the store is locked"); }, "credentials: loading");
  // An int is not a std::exception, so there is no text to log after "threw".
  pool.post([] { throw 7; }, "a plain throw");
  pool.post([&] { after = true; });
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!after && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(after);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[bridge] credentials: loading threw: the store is locked",
                             "[bridge] a plain throw threw",
                         }));
}

TEST(worker_pool, shutdown_drops_queued_tasks_and_stops_running_ones) {
  WorkerPool pool(1);
  std::atomic<bool> saw_stop = false;
  Gate started;
  auto running = std::make_shared<RecordingReply>();
  pool.run(running, [&]() -> Outcome {
    started.started = true;
    // The loop ends only on a stop request, so shutdown must request the stop before it waits, or
    // its one second would run out.
    const auto stop = pool.stop_token();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    saw_stop = true;
    return failed("cancelled");
  });
  started.wait_started();
  std::atomic<int> ran = 0;
  pool.post([&] { ++ran; });
  pool.post([&] { ++ran; });

  EXPECT_TRUE(pool.shutdown(1s));
  EXPECT_TRUE(saw_stop) << "the running task watched the stop token";
  EXPECT_EQ(running->error(), "cancelled");
  EXPECT_EQ(ran, 0) << "queued tasks are dropped, not run";

  pool.post([&] { ++ran; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran, 0) << "nothing runs after shutdown";
}

TEST(worker_pool, shutdown_gives_up_on_a_task_that_will_not_end) {
  auto pool = std::make_unique<WorkerPool>(2);
  Gate gate;
  pool->post([&] { gate.hold(); });
  gate.wait_started();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool->shutdown(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Must precede the reset: the join would otherwise wait for ever on a task that only this flag
  // can end.
  gate.open = true;
  pool.reset();  // joins once the task has ended
}

TEST(worker_pool, a_dropped_task_answers_its_call) {
  WorkerPool pool(1);
  Gate gate;
  pool.post([&] { gate.hold(); });
  gate.wait_started();
  auto queued = std::make_shared<RecordingReply>();
  // The reply's owner answers for a call released unanswered; here the
  // recording reply stands in for it and must simply be released.
  pool.run(queued, []() -> Outcome { return Json(1); });
  std::weak_ptr<RecordingReply> watch = queued;
  // Leaves the queued task as the holder of the reply, so the weak pointer expires only when that
  // task is destroyed.
  queued.reset();
  // Opens the gate while shutdown is already waiting. The worker is busy until then, so it cannot
  // take the queued task before shutdown drops it.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.open = true;
  });
  EXPECT_TRUE(pool.shutdown(1s));
  opener.join();
  EXPECT_TRUE(watch.expired()) << "the dropped task released its reply";
}

TEST(serial_queue, runs_in_the_order_posted_one_at_a_time) {
  WorkerPool pool(4);
  SerialQueue queue(pool);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  std::vector<std::shared_ptr<RecordingReply>> replies;
  for (int i = 0; i < 50; ++i) {
    auto reply = std::make_shared<RecordingReply>();
    replies.push_back(reply);
    queue.run(reply, [&, i]() -> Outcome {
      if (++inside > 1) overlapped = true;
      // Tasks take 0, 200 or 400 microseconds in turn, so four workers running them freely would
      // finish out of order.
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 3)));
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      --inside;
      // Thrown after the count is lowered, or each later task would look like an overlap.
      if (i == 7) throw std::runtime_error("seven");
      return Json(i);
    });
  }
  for (auto& reply : replies) ASSERT_TRUE(reply->wait());
  EXPECT_FALSE(overlapped);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(replies[7]->error(), "seven") << "an exception answers its own call only";
  EXPECT_EQ(replies[8]->value(), Json(8));
}

}  // namespace
}  // namespace talvorin::bridge
