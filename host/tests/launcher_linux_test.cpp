// The Linux half of the launcher: browsers found on PATH and the xdg-open fallback, with stand-in programs.
#include <gtest/gtest.h>

#include "fake_programs.h"
#include "launcher.h"
#include "platform/platform.h"

namespace {

const std::string kUrl = "http://127.0.0.1:41234/#k=0123456789abcdef0123456789abcdef0123456789abcdef";
const std::vector<std::string> kAppArgs = {"--app=" + kUrl, "--window-size=1060,700", "--no-first-run"};

TEST(LinuxDesktop, BrowsersOnPathInPreferenceOrder) {
  faketest::FakePrograms fake;
  // Created out of order; found in the launcher's order of preference.
  fake.add("vivaldi");
  fake.add("google-chrome");
  fake.add("chromium");
  fake.add("microsoft-edge-stable");
  fake.addNotExecutable("microsoft-edge");
  ::mkdir(fake.path("chromium-browser").c_str(), 0755);  // a folder of that name is no program
  EXPECT_EQ(platform::appWindowBrowsers(),
            (std::vector<std::string>{fake.path("microsoft-edge-stable"), fake.path("chromium"),
                                      fake.path("google-chrome"), fake.path("vivaldi")}));
}

TEST(LinuxDesktop, PathFoldersAreSearchedInOrderAndRelativeOnesIgnored) {
  faketest::FakePrograms first, second;
  second.add("chromium");
  second.add("brave-browser");
  first.add("brave-browser");
  // "." and an empty entry would make the choice depend on the current folder.
  ::setenv("PATH", (":.:" + first.bin() + ":" + second.bin()).c_str(), 1);
  EXPECT_EQ(platform::appWindowBrowsers(),
            (std::vector<std::string>{second.path("chromium"), first.path("brave-browser")}));
}

// Which program the window opens with, from the stand-ins on PATH: a browser in application mode, the
// next one when a browser cannot start, else xdg-open with the bare address.
TEST(LinuxDesktop, OpensTheWindowWithTheFirstProgramThatStarts) {
  enum Kind { works, broken };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Kind>> programs;
    std::string started;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"the first browser in application mode", {{"chromium", works}, {"google-chrome", works}}, "chromium", kAppArgs},
      {"a browser that cannot start is passed over",
       {{"microsoft-edge", broken}, {"google-chrome-stable", works}, {"xdg-open", works}}, "google-chrome-stable", kAppArgs},
      {"without browsers the default handler opens the address", {{"xdg-open", works}}, "xdg-open", {kUrl}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    faketest::FakePrograms fake;
    for (const auto& [program, kind] : c.programs) {
      if (kind == works) fake.add(program);
      else fake.addBroken(program);
    }
    openWindow(kUrl);
    auto args = fake.waitForRecord(c.started);
    ASSERT_TRUE(args.has_value()) << c.started << " was not started";
    EXPECT_EQ(*args, c.args);
    for (const auto& [program, kind] : c.programs) {
      if (program != c.started) {
        EXPECT_FALSE(fake.record(program)) << program << " was started too";
      }
    }
  }
}

TEST(LinuxDesktop, NothingToOpenWithIsSilent) {
  faketest::FakePrograms fake;
  EXPECT_FALSE(platform::openWithDefaultHandler(kUrl));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  openWindow(kUrl);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
