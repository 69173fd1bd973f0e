/*
 * Runs queued tasks on a fixed set of threads and, on top of that, lanes whose tasks run one after
 * another. Command work goes through settle_with, which turns its result or exception into a
 * reply; an exception from a bare posted task goes to the log. mutex_ guards the queue and the
 * running count, and shutdown stops the token, empties the queue and waits for that count to reach
 * zero.
 */
#include "host/bridge/worker_pool.hpp"

#include <exception>
#include <utility>

#include "support/log.hpp"

namespace talvorin::bridge {

void settle_with(Reply& reply, const std::function<Outcome()>& work) noexcept {
  try {
    reply.settle(work());
  } catch (const std::exception& e) {
    reply.settle(CommandError{ErrorKind::exception, e.what()});
  } catch (...) {
    reply.settle(CommandError{ErrorKind::exception, "the command failed"});
  }
}

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  shutdown(std::chrono::milliseconds::max());
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

std::stop_token WorkerPool::stop_token() const noexcept { return stop_.get_token(); }

void WorkerPool::post(std::function<void()> task, std::string what) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock that shutdown takes to empty the queue, so a task that gets in before
    // the stop is either run or swapped out there, not left behind.
    if (stop_.stop_requested()) return;  // the task is destroyed outside the lock
    queue_.push_back(Task{std::move(task), std::move(what)});
  }
  wake_.notify_one();
}

void WorkerPool::run(std::shared_ptr<Reply> reply, std::function<Outcome()> work) {
  post([reply = std::move(reply), work = std::move(work)] { settle_with(*reply, work); });
}

bool WorkerPool::shutdown(std::chrono::milliseconds grace) {
  stop_.request_stop();
  std::deque<Task> dropped;
  bool ended = false;
  {
    // Taken after the stop request, so a worker caught between testing its condition and going to
    // sleep is already waiting when it is notified.
    std::unique_lock lock(mutex_);
    dropped.swap(queue_);
    wake_.notify_all();
    const auto done = [this] { return running_ == 0; };
    if (grace == std::chrono::milliseconds::max()) {
      idle_.wait(lock, done);
      ended = true;
    } else {
      ended = idle_.wait_for(lock, grace, done);
    }
  }
  // Dropped tasks release their replies here, which answer for themselves.
  dropped.clear();
  // running_ counts tasks, not threads. Once it is zero after the stop, the workers only have to
  // return, so these joins are short.
  if (ended) {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  return ended;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_.stop_requested() || !queue_.empty(); });
    if (stop_.stop_requested()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    // Tasks answer through their replies; one that throws must not take the
    // worker with it, but is a fault that the log keeps.
    try {
      task.run();
    } catch (const std::exception& e) {
      log_line("[bridge] " + task.what + " threw: " + e.what());
    } catch (...) {
      log_line("[bridge] " + task.what + " threw");
    }
    // Frees the task's captures, such as a reply, while unlocked and before running_ drops, so
    // idle means they are gone too.
    task.run = nullptr;
    lock.lock();
    if (--running_ == 0) idle_.notify_all();
  }
}

SerialQueue::SerialQueue(WorkerPool& pool) : pool_(pool), lane_(std::make_shared<Lane>()) {}

void SerialQueue::run(std::shared_ptr<Reply> reply, std::function<Outcome()> work) {
  bool start = false;
  {
    std::lock_guard lock(lane_->mutex);
    lane_->tasks.push_back(
        [reply = std::move(reply), work = std::move(work)] { settle_with(*reply, work); });
    // Only a call that finds draining false posts a drain: of three quick runs, the first posts
    // and the other two just add to the lane.
    start = !std::exchange(lane_->draining, true);
  }
  if (start) {
    pool_.post([lane = lane_, stop = pool_.stop_token()] { drain(lane, stop); }, "a serial queue");
  }
}

void SerialQueue::drain(const std::shared_ptr<Lane>& lane, std::stop_token stop) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(lane->mutex);
      if (lane->tasks.empty() || stop.stop_requested()) {
        // Cleared under the lock that saw the lane empty, so a run that adds a task afterwards
        // finds it false and posts a new drain.
        lane->draining = false;
        return;
      }
      task = std::move(lane->tasks.front());
      lane->tasks.pop_front();
    }
    // Called unlocked so that run can add tasks meanwhile. settle_with is noexcept, so no
    // exception can leave draining set.
    task();
  }
}

}  // namespace talvorin::bridge
