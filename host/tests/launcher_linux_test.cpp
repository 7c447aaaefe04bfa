// The Linux half of the launcher: browsers found on PATH and the xdg-open fallback, with stand-in programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include "fake_programs.h"
#include "launcher.h"
#include "platform/platform.h"
#include "tempdir.h"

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

// A browser that ends with a failure at once (Chromium started by root without its sandbox switch) did
// not open the window: the next program is tried, and when none opens one the caller hears why.
TEST(LinuxDesktop, ABrowserThatRefusesAtOnceIsPassedOver) {
  {
    faketest::FakePrograms fake;
    fake.add("chromium", 1);
    fake.add("xdg-open");
    openWindow(kUrl);
    auto args = fake.waitForRecord("xdg-open");
    ASSERT_TRUE(args.has_value()) << "the default browser was not tried after chromium refused";
    EXPECT_EQ(*args, std::vector<std::string>{kUrl});
    EXPECT_EQ(fake.record("chromium"), std::optional(kAppArgs));
  }
  faketest::FakePrograms fake;
  fake.add("chromium", 1);
  fake.add("google-chrome", 1);
  fake.add("xdg-open", 3);
  std::promise<std::string> heard;
  auto why = heard.get_future();
  auto opening = launcher::WindowOpening::create([&heard](const std::string& w) { heard.set_value(w); });
  openWindow(opening, kUrl);
  ASSERT_EQ(why.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no failure was reported";
  EXPECT_EQ(why.get(), fake.path("chromium") + " terminou com status 1; " + fake.path("google-chrome") +
                           " terminou com status 1; o navegador padrão terminou com status 3");
  for (const char* program : {"chromium", "google-chrome"}) EXPECT_EQ(fake.record(program), std::optional(kAppArgs));
  EXPECT_EQ(fake.record("xdg-open"), std::optional(std::vector<std::string>{kUrl}));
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

// Sets an environment variable for the scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The forwarding page's file: in the runtime folder when that is the user's alone, else in a folder made
// for it; the user's alone either way; never an existing file or one through a link.
TEST(LinuxPrivateFile, InTheUsersOwnRuntimeFolderElseInAFolderOfItsOwn) {
  testsupport::TempDir dir;
  std::string runtime = dir.file("run"), tmp = dir.file("tmp");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
  ScopedEnv t("TMPDIR", tmp);
  ::umask(0);  // the file's mode must not rest on the umask
  struct Case {
    const char* name;
    std::string runtimeDir;
    mode_t runtimeMode;
    bool inRuntime;
  };
  ASSERT_EQ(::symlink(runtime.c_str(), dir.file("link").c_str()), 0);
  const Case cases[] = {
      {"a private runtime folder", runtime, 0700, true},
      {"a runtime folder others may enter", runtime, 0711, false},
      {"a link to the runtime folder", dir.file("link"), 0700, false},
      {"a relative runtime folder", "run", 0700, false},
      {"no runtime folder", "", 0700, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(runtime.c_str(), c.runtimeMode), 0);
    ScopedEnv x("XDG_RUNTIME_DIR", c.runtimeDir);
    auto f = platform::writePrivateFile("page.html", "<p>secret</p>");
    ASSERT_TRUE(f);
    EXPECT_EQ(platform::readFile(f->path), "<p>secret</p>");
    EXPECT_EQ(modeOf(f->path), 0600u);
    if (c.inRuntime) {
      EXPECT_EQ(f->path, runtime + "/page.html");
      EXPECT_EQ(f->folder, "");
    } else {
      EXPECT_EQ(f->path, f->folder + "/page.html");
      EXPECT_EQ(f->folder.rfind(tmp + "/tessary-", 0), 0u) << f->folder;
      EXPECT_EQ(modeOf(f->folder), 0700u);
    }
    EXPECT_TRUE(platform::removePrivateFile(*f));
    EXPECT_FALSE(platform::fileExists(f->path));
    if (!f->folder.empty()) {
      EXPECT_FALSE(platform::fileExists(f->folder));
    }
    EXPECT_TRUE(platform::removePrivateFile(*f));  // gone already: still gone
  }
  ::umask(022);

  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  ScopedEnv x("XDG_RUNTIME_DIR", runtime);
  // Another's file or link of that name is left alone, and nothing is written through it.
  std::string target = dir.file("target");
  ASSERT_TRUE(platform::writeFile(target, "theirs"));
  ASSERT_EQ(::symlink(target.c_str(), (runtime + "/taken.html").c_str()), 0);
  EXPECT_FALSE(platform::writePrivateFile("taken.html", "mine"));
  EXPECT_EQ(platform::readFile(target), "theirs");
  ASSERT_TRUE(platform::writeFile(runtime + "/there.html", "theirs"));
  EXPECT_FALSE(platform::writePrivateFile("there.html", "mine"));
  EXPECT_EQ(platform::readFile(runtime + "/there.html"), "theirs");
  for (const char* name : {"", ".", "..", "../escape.html", "a/b.html"})
    EXPECT_FALSE(platform::writePrivateFile(name, "x")) << name;
  EXPECT_FALSE(platform::fileExists(dir.file("escape.html")));
}

}  // namespace
