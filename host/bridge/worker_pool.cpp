#include "host/bridge/worker_pool.hpp"

#include <exception>
#include <utility>

namespace talvorin::bridge {

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  stop_.request_stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

std::stop_token WorkerPool::stop_token() const noexcept { return stop_.get_token(); }

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and the queue has been drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A task that throws must not take the worker down with it; tasks report
    // their own failures through their Reply.
    try {
      task();
    } catch (...) {
    }
  }
}

}  // namespace talvorin::bridge
