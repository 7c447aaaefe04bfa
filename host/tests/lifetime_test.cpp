// The lifetime loop on a clock of the test's own: the idle rule at its boundary, and the quit signal.
#include "lifetime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// A host whose clock stands still where the test puts it, and counts how often the loop read it.
struct StoppedClock {
  std::mutex mu;
  std::condition_variable cv;
  MonoClock::time_point at = MonoClock::time_point(1h);
  int reads = 0;

  void install(App& a) {
    a.now = [this] {
      std::lock_guard l(mu);
      ++reads;
      cv.notify_all();
      return at;
    };
  }
  void set(MonoClock::time_point t) {
    std::lock_guard l(mu);
    at = t;
    reads = 0;
  }
  // True once the loop has read the clock n more times since the last set(): by the n-th read, it has
  // acted on every read before it.
  bool readAgain(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return reads >= n; });
  }
};

const LifetimeTimings kQuickTicks{1ms, 120s};

// Exactly the idle limit since the last page's call does not end the host; the least time more does.
TEST(LifetimeLoop, EndsOnlyOncePastTheIdleLimit) {
  App a;
  StoppedClock clock;
  clock.install(a);
  a.lastUI = clock.at;
  auto loop = std::async(std::launch::async, [&] { return runLifetime(a, true, kQuickTicks); });

  clock.set(a.lastUI + 120s);
  ASSERT_TRUE(clock.readAgain(3));
  EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout) << "ended at exactly the idle limit";

  clock.set(a.lastUI + 120s + MonoClock::duration(1));
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(loop.get(), LifetimeEnd::Idle);
}

// Without the idle rule (-no-browser) no silence ends the host; the quit signal does, at once.
TEST(LifetimeLoop, WithoutTheIdleRuleOnlyQuitEndsIt) {
  App a;
  StoppedClock clock;
  clock.install(a);
  a.lastUI = clock.at;
  auto loop = std::async(std::launch::async, [&] { return runLifetime(a, false, kQuickTicks); });
  clock.set(a.lastUI + 24h);
  ASSERT_TRUE(clock.readAgain(3));
  EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout);
  a.quit.raise();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(loop.get(), LifetimeEnd::Quit);
}

}  // namespace
