#pragma once
// How long the host lives: until a page asks it to quit, or – when it opened the app window – until the
// pages have been silent for longer than the idle limit, checked at every tick.
#include <chrono>

#include "app.h"

struct LifetimeTimings {
  std::chrono::milliseconds tick{15000};
  std::chrono::milliseconds idleLimit{120000};
};

// The timings in force: these, or a test's shorter ones (TESSARY_TICK_MS and TESSARY_IDLE_MS, see
// test_settings.h), so that it can watch an idle exit.
LifetimeTimings lifetimeTimings();

enum class LifetimeEnd { Quit, Idle };

// Blocks until `quit` is raised or, with idleExit, until a tick finds now - lastUI > idleLimit.
LifetimeEnd runLifetime(App& a, bool idleExit, const LifetimeTimings& t);
