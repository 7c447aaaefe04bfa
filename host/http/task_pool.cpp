#include "http/task_pool.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>

#include "detached.h"

namespace http {

struct TaskPool::Worker {
  std::condition_variable cv;
  std::function<void()> job;  // set, under the pool's lock, by whoever takes this worker from idle_
};

std::shared_ptr<TaskPool> TaskPool::create(Options options) {
  return std::shared_ptr<TaskPool>(new TaskPool(options));
}

bool TaskPool::run(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
    // Under the lock: once it is released the worker may run the job, expire and take its condition
    // with it.
    w->cv.notify_one();
    return true;
  }
  if (threads_ >= options_.maxThreads) return false;
  ++threads_;
  lock.unlock();
  try {
    startDetached([self = shared_from_this(), job = std::move(job)]() mutable { self->work(std::move(job)); });
  } catch (const std::system_error&) {
    lock.lock();
    --threads_;
    return false;
  }
  return true;
}

void TaskPool::work(std::function<void()> job) {
  Worker self;
  for (;;) {
    job();
    job = nullptr;
    std::unique_lock lock(mu_);
    idle_.push_back(&self);
    // The predicate is checked under the lock on every wake-up and at the deadline: a job handed over
    // at any moment before this thread leaves idle_ is seen.
    if (!self.cv.wait_for(lock, options_.idleExpiry, [&] { return self.job != nullptr; })) {
      idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
      --threads_;
      return;
    }
    job = std::move(self.job);
    self.job = nullptr;
  }
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t TaskPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace http
