#include "lifetime.h"

#include "test_settings.h"

LifetimeTimings lifetimeTimings() {
  LifetimeTimings t;
  auto given = testSettings();
  if (given.tick) t.tick = *given.tick;
  if (given.idleLimit) t.idleLimit = *given.idleLimit;
  return t;
}

LifetimeEnd runLifetime(App& a, bool idleExit, const LifetimeTimings& t) {
  auto next = MonoClock::now() + t.tick;
  for (;;) {
    if (a.quit.waitUntil(next)) return LifetimeEnd::Quit;
    MonoClock::duration idle;
    {
      std::lock_guard lock(a.mu);
      idle = a.now() - a.lastUI;
    }
    if (idleExit && idle > t.idleLimit) return LifetimeEnd::Idle;
    // A ticker drops the ticks it missed rather than firing them in a burst.
    next += t.tick;
    if (auto now = MonoClock::now(); next <= now) next = now + t.tick;
  }
}
