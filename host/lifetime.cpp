#include "lifetime.h"

#include <charconv>
#include <string>

#include "build_settings.h"
#include "platform/platform.h"

namespace {
bool envMillis(const char* name, std::chrono::milliseconds& out) {
  std::string v = platform::getEnv(name);
  long long ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || ms <= 0) return false;
  out = std::chrono::milliseconds(ms);
  return true;
}
}  // namespace

LifetimeTimings lifetimeTimings() {
  LifetimeTimings t;
  if constexpr (!settings::releaseBuild) {
    envMillis("TESSARY_TICK_MS", t.tick);
    envMillis("TESSARY_IDLE_MS", t.idleLimit);
  }
  return t;
}

LifetimeEnd runLifetime(App& a, bool idleExit, const LifetimeTimings& t) {
  auto next = MonoClock::now() + t.tick;
  for (;;) {
    if (a.quit.waitUntil(next)) return LifetimeEnd::Quit;
    MonoClock::duration idle;
    {
      std::lock_guard lock(a.mu);
      idle = MonoClock::now() - a.lastUI;
    }
    if (idleExit && idle > t.idleLimit) return LifetimeEnd::Idle;
    // A ticker drops the ticks it missed rather than firing them in a burst.
    next += t.tick;
    if (auto now = MonoClock::now(); next <= now) next = now + t.tick;
  }
}
