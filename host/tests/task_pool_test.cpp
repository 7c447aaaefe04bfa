// The handler threads: their bound, their expiry, and a job handed over as an idle thread's wait ends.
#include "http/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits (polling, at most `limit`) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TaskPool, RunsAtMostItsBoundAtOnceThenReusesAFreedThread) {
  auto pool = http::TaskPool::create({3, 60s});
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> started{0}, finished{0};
  auto blocking = [&] {
    ++started;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return released; });
    ++finished;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->run(blocking));
  ASSERT_TRUE(eventually([&] { return started == 3; }));
  EXPECT_FALSE(pool->run([] { ADD_FAILURE() << "ran beyond the bound"; }));
  EXPECT_EQ(pool->threads(), 3u);

  {
    std::lock_guard l(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return finished == 3 && pool->idle() == 3; }));
  std::atomic<bool> ran{false};
  EXPECT_TRUE(pool->run([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(pool->threads(), 3u) << "an idle thread takes the job; none is added";
}

TEST(TaskPool, IdleThreadsEnd) {
  auto pool = http::TaskPool::create({8, 20ms});
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool->run([&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return ran == 4; }));
  EXPECT_TRUE(eventually([&] { return pool->threads() == 0; })) << pool->threads() << " threads left";
}

// With no idle time at all, every idle thread's wait ends the moment it starts, so jobs keep arriving at
// threads that are just ending: each one must still run, and only once. (A job refused because all
// threads are busy, which the bound allows, is offered again.)
TEST(TaskPool, AJobHandedOverAsTheWaitEndsRunsExactlyOnce) {
  auto pool = http::TaskPool::create({64, 0ms});
  constexpr int kSubmitters = 4, kEach = 5000;
  std::vector<std::atomic<int>> runs(kSubmitters * kEach);
  std::vector<std::thread> submitters;
  for (int t = 0; t < kSubmitters; ++t)
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int n = t * kEach + i;
        while (!pool->run([&runs, n] { ++runs[n]; })) std::this_thread::yield();
      }
    });
  for (auto& t : submitters) t.join();
  // A thread ends only after the jobs it took, and with no idle time soon after its last one: once no
  // thread is left, a job that has not run was lost. Thousands of threads start and end here; under Wine
  // on a busy machine each start waits on the one wine server, so the last ones may take a while.
  ASSERT_TRUE(eventually([&] { return pool->threads() == 0; }, 240s)) << pool->threads() << " threads left";
  int never = 0, twice = 0;
  for (auto& r : runs) {
    never += r == 0;
    twice += r > 1;
  }
  EXPECT_EQ(never, 0) << "jobs that were accepted never ran";
  EXPECT_EQ(twice, 0) << "jobs ran more than once";
}

}  // namespace
