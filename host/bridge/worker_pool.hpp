#pragma once
// The host's asynchronous workers: commands that wait on the network or the
// system run here so the main thread never blocks on them. When the host
// quits, the pool's stop token is stopped first, queued tasks are dropped and
// running ones are given a short time to end.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge/command_group.hpp"

namespace talvorin::bridge {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads = 4);
  ~WorkerPool();  // shuts down, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; after shutdown the task is dropped at once. An exception
  // that the task lets out is logged under `what`.
  void post(std::function<void()> task, std::string what = "a posted task");
  // Runs work on a worker and settles reply with what it returns; an
  // exception becomes an error reply.
  void run(std::shared_ptr<Reply> reply, std::function<Outcome()> work);

  // Stopped when the pool shuts down; long waits watch it and give up.
  std::stop_token stop_token() const noexcept;

  // Stops the token, drops queued tasks and waits up to `grace` for running
  // ones. True when every worker has ended; false when one is still busy.
  bool shutdown(std::chrono::milliseconds grace);

 private:
  void work();

  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  struct Task {
    std::function<void()> run;
    std::string what;
  };
  std::deque<Task> queue_;
  unsigned running_ = 0;
  std::vector<std::thread> threads_;
};

// Runs work on the pool one task at a time, in the order posted.
class SerialQueue {
 public:
  explicit SerialQueue(WorkerPool& pool);

  void run(std::shared_ptr<Reply> reply, std::function<Outcome()> work);

 private:
  // Shared with the task that drains it, which may outlive the queue.
  struct Lane {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool draining = false;
  };
  static void drain(const std::shared_ptr<Lane>& lane, std::stop_token stop);

  WorkerPool& pool_;
  std::shared_ptr<Lane> lane_;
};

// Settles reply with what work returns; an exception becomes an error reply.
void settle_with(Reply& reply, const std::function<Outcome()>& work) noexcept;

}  // namespace talvorin::bridge
