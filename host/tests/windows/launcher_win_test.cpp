// The app window on Windows: Edge looked for where its installers put it, started with the application
// arguments, and rundll32 when there is none. Fake msedge.exe and rundll32.exe programs record what they
// were given.
#include <gtest/gtest.h>

#include "launcher.h"
#include "platform/platform.h"
#include "tempdir.h"
#include "win_test_util.h"

using wintest::EnvOverride;

namespace {

const std::string kUrl = "http://127.0.0.1:49152/#k=0123456789abcdef0123456789abcdef0123456789abcdef";
const char* const kEdge = "\\Microsoft\\Edge\\Application\\msedge.exe";

// The three base folders, each set as its variable names it (or unset), for one test.
struct BaseFolders {
  testsupport::TempDir x86, programs, local;
  std::optional<EnvOverride> a, b, c;
  void set(bool withX86, bool withPrograms, bool withLocal) {
    a.emplace("ProgramFiles(x86)", withX86 ? std::optional(x86.path()) : std::nullopt);
    b.emplace("ProgramFiles", withPrograms ? std::optional(programs.path()) : std::nullopt);
    c.emplace("LocalAppData", withLocal ? std::optional(local.path()) : std::nullopt);
  }
};

}  // namespace

TEST(WinLauncher, EdgeCandidatesInTheirOrder) {
  struct Case {
    const char* name;
    bool setX86, setPrograms, setLocal;      // which variables are set
    bool inX86, inPrograms, inLocal;         // where an msedge.exe exists
    std::vector<int> expected;               // 0 = x86, 1 = programs, 2 = local
  };
  const std::vector<Case> cases = {
      {"machine-wide, both program folders", true, true, true, true, true, true, {0, 1, 2}},
      {"32-bit Windows: no ProgramFiles(x86)", false, true, true, true, true, false, {1}},
      {"per-user installation only", true, true, true, false, false, true, {2}},
      {"nothing installed", true, true, true, false, false, false, {}},
      {"no variables at all", false, false, false, true, true, true, {}},
  };
  for (const auto& c : cases) {
    BaseFolders f;
    std::string paths[3] = {f.x86.path() + kEdge, f.programs.path() + kEdge, f.local.path() + kEdge};
    if (c.inX86) wintest::placeRecorder(paths[0]);
    if (c.inPrograms) wintest::placeRecorder(paths[1]);
    if (c.inLocal) wintest::placeRecorder(paths[2]);
    f.set(c.setX86, c.setPrograms, c.setLocal);
    std::vector<std::string> expected;
    for (int i : c.expected) expected.push_back(paths[i]);
    EXPECT_EQ(platform::appWindowBrowsers(), expected) << c.name;
  }

  // Two variables naming one folder: the same candidate twice.
  testsupport::TempDir shared;
  wintest::placeRecorder(shared.path() + kEdge);
  EnvOverride a("ProgramFiles(x86)", shared.path()), b("ProgramFiles", shared.path() + "\\"),
      c("LocalAppData", std::nullopt);
  EXPECT_EQ(platform::appWindowBrowsers(),
            (std::vector<std::string>{shared.path() + kEdge, shared.path() + kEdge}));
}

// Which program the window opens with: Edge in application mode from the first folder where it starts,
// else rundll32 with the bare address.
TEST(WinLauncher, OpensTheWindowWithTheFirstProgramThatStarts) {
  enum Edge { none, works, broken };
  struct Case {
    const char* name;
    Edge x86, programs, local;
    int started;  // 0 = x86, 1 = programs, 2 = local, 3 = rundll32
    std::vector<std::string> args;
  };
  const std::vector<std::string> appArgs = {"--app=" + kUrl, "--window-size=1060,700", "--no-first-run"};
  const std::vector<Case> cases = {
      {"Edge of the user's own installation, as an application window", none, none, works, 2, appArgs},
      {"an Edge that will not start is passed over", broken, works, none, 1, appArgs},
      {"without Edge the default handler opens the address", none, none, none, 3,
       {"url.dll,FileProtocolHandler", kUrl}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseFolders f;
    testsupport::TempDir bin;
    std::string programs[4] = {f.x86.path() + kEdge, f.programs.path() + kEdge, f.local.path() + kEdge,
                               bin.path() + "\\rundll32.exe"};
    std::string bases[3] = {f.x86.path(), f.programs.path(), f.local.path()};
    Edge edges[3] = {c.x86, c.programs, c.local};
    for (int i = 0; i < 3; ++i) {
      if (edges[i] == works) wintest::placeRecorder(programs[i]);
      if (edges[i] == broken) {
        // Present, so it is a candidate, but not a program Windows can run.
        ASSERT_TRUE(platform::makeDirs(bases[i] + "\\Microsoft\\Edge\\Application"));
        ASSERT_TRUE(platform::writeFile(programs[i], "MZ but not really"));
      }
    }
    wintest::placeRecorder(programs[3]);
    f.set(true, true, true);
    EnvOverride path("PATH", bin.path());
    openWindow(kUrl);
    auto rec = wintest::waitForRecord(programs[c.started]);
    ASSERT_TRUE(rec) << programs[c.started] << " was not started";
    EXPECT_EQ(rec->crt, c.args);
    if (c.started != 3) {
      EXPECT_EQ(rec->shell, c.args) << "Edge reads its command line as the shell splits it";
    }
  }
}
