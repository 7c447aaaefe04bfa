#include "test_settings.h"

#include <charconv>

#include "build_settings.h"
#include "platform/platform.h"

namespace {

std::optional<std::chrono::milliseconds> millis(const std::string& v) {
  long long ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

TestSettings readTestSettings(const std::function<std::string(const char* name)>& env) {
  TestSettings s;
  if constexpr (!settings::releaseBuild) {
    s.tick = millis(env("TESSARY_TICK_MS"));
    s.idleLimit = millis(env("TESSARY_IDLE_MS"));
    s.assistant = millis(env("TESSARY_ASSISTANT_MS"));
    s.downloadBase = env("TESSARY_DOWNLOAD_BASE");
    s.updatePublicKey = env("TESSARY_UPDATE_PUBLIC_KEY");
  }
  return s;
}

TestSettings testSettings() { return readTestSettings(platform::getEnv); }
