#pragma once
// Threads that nobody joins.
//
// MinGW's std::thread (winpthreads) goes wrong when a thread ends before detach() has been called on it:
// the thread's end keeps its record for a join, detach() then frees it, and the thread's own exit
// handling, still running, touches the record again after a new thread may have been given it. The new
// thread may then run another thread's function, or one that is gone: under Wine a task pool with an
// idle expiry of zero lost jobs and crashed. A thread started here begins its work only once it has been
// detached, which leaves no such window on any system.
#include <future>
#include <thread>
#include <utility>

// Runs `body` on a new detached thread. Throws std::system_error, as std::thread does, when the system
// refuses a thread (and `body` is then never run).
template <class F>
void startDetached(F body) {
  std::promise<void> detached;
  std::thread([ready = detached.get_future(), body = std::move(body)]() mutable {
    ready.wait();
    body();
  }).detach();
  detached.set_value();
}
