// The settings that tests give the host through its environment: how each is read, and that a release
// build takes none of them.
#include "test_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "build_settings.h"

namespace {

using namespace std::chrono_literals;

TestSettings readFrom(const std::map<std::string, std::string>& vars) {
  return readTestSettings([&](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
}

TEST(TestSettings, TimesAreWholeMillisecondsAboveZero) {
  struct Case {
    std::string value;
    std::optional<std::chrono::milliseconds> read;
  };
  const std::vector<Case> cases = {
      {"1500", 1500ms}, {"1", 1ms},       {"0", std::nullopt},    {"-20", std::nullopt},  {"", std::nullopt},
      {"15s", std::nullopt}, {"soon", std::nullopt}, {" 15", std::nullopt}, {"15 ", std::nullopt}, {"+15", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const char* name : {"TESSARY_TICK_MS", "TESSARY_IDLE_MS", "TESSARY_ASSISTANT_MS"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + "=\"" + c.value + "\"");
      auto s = readFrom({{name, c.value}});
      auto expected = settings::releaseBuild ? std::nullopt : c.read;
      std::optional<std::chrono::milliseconds> got = std::string_view(name) == "TESSARY_TICK_MS" ? s.tick
                                                     : std::string_view(name) == "TESSARY_IDLE_MS" ? s.idleLimit
                                                                                                   : s.assistant;
      EXPECT_EQ(got, expected);
    }
  }
}

// Each variable sets its own setting alone; a release build listens to none of them, or anyone who can set
// a technician's environment could offer their own "official" download.
TEST(TestSettings, EachVariableItsOwnAndNoneInARelease) {
  auto s = readFrom({{"TESSARY_TICK_MS", "100"},
                     {"TESSARY_IDLE_MS", "1500"},
                     {"TESSARY_ASSISTANT_MS", "900"},
                     {"TESSARY_DOWNLOAD_BASE", "https://localhost:4443"},
                     {"TESSARY_UPDATE_PUBLIC_KEY", "a2V5"}});
  if (settings::releaseBuild) {
    EXPECT_FALSE(s.tick || s.idleLimit || s.assistant);
    EXPECT_EQ(s.downloadBase, "");
    EXPECT_EQ(s.updatePublicKey, "");
  } else {
    EXPECT_EQ(s.tick, 100ms);
    EXPECT_EQ(s.idleLimit, 1500ms);
    EXPECT_EQ(s.assistant, 900ms);
    EXPECT_EQ(s.downloadBase, "https://localhost:4443");
    EXPECT_EQ(s.updatePublicKey, "a2V5");
  }
  auto none = readFrom({});
  EXPECT_FALSE(none.tick || none.idleLimit || none.assistant);
  EXPECT_EQ(none.downloadBase + none.updatePublicKey, "");
}

}  // namespace
