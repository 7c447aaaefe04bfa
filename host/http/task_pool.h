#pragma once
// The threads that run the server's handlers: every job starts at once, on a thread of its own, as long
// as fewer than `maxThreads` jobs are running; beyond that run() refuses, and the server answers 503.
//
// - A job goes to an idle thread when there is one, else to a new thread. It is handed to one idle thread
//   directly (each waits on a condition of its own), so a busy server does not wake every idle thread.
// - A thread that stays idle for `idleExpiry` ends, so a burst leaves nothing behind. Handing a job over
//   and a thread's expiry are decided under one lock, so a job handed over just as the wait runs out is
//   still run, and never by two threads.
// - Threads are detached and share ownership of the pool; a pool outlives its owner until its threads
//   have ended.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace http {

class TaskPool : public std::enable_shared_from_this<TaskPool> {
 public:
  struct Options {
    std::size_t maxThreads = 64;
    std::chrono::milliseconds idleExpiry{30000};
  };

  static std::shared_ptr<TaskPool> create(Options options);

  // Starts the job now; false (and the job dropped unrun) when maxThreads jobs are running, or when the
  // system refuses a new thread.
  bool run(std::function<void()> job);

  // Threads alive (running a job or idle), and of those the idle ones.
  std::size_t threads() const;
  std::size_t idle() const;

 private:
  struct Worker;
  explicit TaskPool(Options options) : options_(options) {}
  void work(std::function<void()> job);

  const Options options_;
  mutable std::mutex mu_;
  std::vector<Worker*> idle_;  // waiting for a job, the most recently idle last
  std::size_t threads_ = 0;
};

}  // namespace http
