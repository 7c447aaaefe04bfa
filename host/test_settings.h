#pragma once
// The five settings that tests give the host through its environment, read here and nowhere else.
// Outside release builds they shorten the lifetime loop's timings and the assistant's time limit, so that
// a test can watch them run out, and point the update check at a test's own download server and key. A
// release build ignores them all: nothing in a technician's environment may change how long the host
// waits or whose release it offers.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

struct TestSettings {
  std::optional<std::chrono::milliseconds> tick;       // TESSARY_TICK_MS: the lifetime loop's check (15 s)
  std::optional<std::chrono::milliseconds> idleLimit;  // TESSARY_IDLE_MS: the idle limit (120 s)
  std::optional<std::chrono::milliseconds> assistant;  // TESSARY_ASSISTANT_MS: the assistant's limit (55 s)
  std::string downloadBase;     // TESSARY_DOWNLOAD_BASE: the update check's download server
  std::string updatePublicKey;  // TESSARY_UPDATE_PUBLIC_KEY: the update key, base64
};

// The settings as `env` gives them (a variable's value; empty when unset). A time is whole milliseconds
// above zero, written as digits alone; anything else leaves it unset. All unset in a release build,
// whatever `env` holds.
TestSettings readTestSettings(const std::function<std::string(const char* name)>& env);

// The same from the process's environment.
TestSettings testSettings();
