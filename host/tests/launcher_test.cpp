// The app window launcher: the order in which browsers are tried, and the Edge search of Windows (plain
// logic over the environment and the file system, tested here with fakes of both).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "launcher.h"
#include "platform/platform.h"

namespace {

const std::string kUrl = "http://127.0.0.1:41234/#k=0123456789abcdef0123456789abcdef0123456789abcdef";
const std::vector<std::string> kAppArgs = {"--app=" + kUrl, "--window-size=1060,700", "--no-first-run"};

struct Trial {
  std::string program;
  std::vector<std::string> args;
};

// Records every start; the programs in `failing` fail to start. The end of each started program (the
// fallback's under the name "fallback") is kept, for the test to report when it likes.
struct Recorder {
  std::set<std::string> failing;
  std::vector<Trial> starts;
  std::vector<std::string> fallbacks;
  bool fallbackResult = true;
  std::map<std::string, platform::ProcessEnded> ends;

  launcher::StartFn start() {
    return [this](const std::string& p, const std::vector<std::string>& a, platform::ProcessEnded ended) {
      starts.push_back({p, a});
      if (failing.count(p)) return false;
      ends[p] = std::move(ended);
      return true;
    };
  }
  launcher::OpenFn fallback() {
    return [this](const std::string& url, platform::ProcessEnded ended) {
      fallbacks.push_back(url);
      if (fallbackResult) ends["fallback"] = std::move(ended);
      return fallbackResult;
    };
  }
  // The program ends with `status`; it must have been started.
  void end(const std::string& program, int status) {
    auto it = ends.find(program);
    ASSERT_NE(it, ends.end()) << program << " was not started";
    auto ended = std::move(it->second);
    ends.erase(it);
    ended(status);
  }
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (auto& t : starts) out.push_back(t.program);
    return out;
  }
};

TEST(Launcher, TriesBrowsersInOrderThenTheDefaultHandler) {
  struct Case {
    const char* name;
    std::vector<std::string> browsers;
    std::set<std::string> failing;
    std::vector<std::string> tried;
    bool fallback;
  };
  const Case cases[] = {
      {"first starts", {"/a", "/b"}, {}, {"/a"}, false},
      {"first fails to start", {"/a", "/b", "/c"}, {"/a"}, {"/a", "/b"}, false},
      {"all fail", {"/a", "/b"}, {"/a", "/b"}, {"/a", "/b"}, true},
      {"none found", {}, {}, {}, true},
      {"the same browser twice", {"/a", "/a", "/b"}, {"/a"}, {"/a", "/a", "/b"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.failing = c.failing;
    launcher::openWindowWith(kUrl, c.browsers, r.start(), r.fallback());
    EXPECT_EQ(r.programs(), c.tried);
    for (const auto& t : r.starts) EXPECT_EQ(t.args, kAppArgs);
    if (c.fallback) {
      EXPECT_EQ(r.fallbacks, std::vector<std::string>{kUrl});
    } else {
      EXPECT_TRUE(r.fallbacks.empty());
    }
  }
}

// How the started programs end decides what is tried next and whether the caller hears that no window
// opened: a failure before any page called means no window; status 0 (a browser handing the address to
// its running instance) and anything after a page called are no failure.
TEST(Launcher, ABrowserThatEndsWithAFailureIsPassedOver) {
  struct Step {
    std::string program;  // "fallback" for the default handler; "shown" for a page calling
    int status;
  };
  struct Case {
    const char* name;
    std::vector<std::string> browsers;
    std::set<std::string> failing;  // cannot start at all
    bool fallbackStarts;
    std::vector<Step> steps;
    std::vector<std::string> tried;  // browsers started or tried, in order
    size_t fallbacks;
    const char* failure;  // what the caller hears; nullptr for nothing
    bool shownFirst = false;  // a page called before the window was opened
  };
  const std::vector<Case> cases = {
      {"the first refuses at once, the second opens", {"/a", "/b"}, {}, true, {{"/a", 1}, {"shown", 0}, {"/b", 1}},
       {"/a", "/b"}, 0, nullptr},
      {"every browser refuses, the default browser opens", {"/a", "/b"}, {}, true,
       {{"/a", 1}, {"/b", -1}, {"fallback", 0}}, {"/a", "/b"}, 1, nullptr},
      {"nothing opens", {"/a", "/b"}, {"/b"}, true, {{"/a", 1}, {"fallback", 4}}, {"/a", "/b"}, 1,
       "/a terminou com status 1; /b não pôde ser iniciado; o navegador padrão terminou com status 4"},
      {"handed over to a running browser", {"/a", "/b"}, {}, true, {{"/a", 0}}, {"/a"}, 0, nullptr},
      {"ending after a page called is no failure", {"/a"}, {}, true, {{"shown", 0}, {"/a", 1}}, {"/a"}, 0, nullptr},
      {"nothing opens, but a page called (the address opened by hand)", {"/a"}, {"/a"}, false, {}, {"/a"}, 1, nullptr,
       true},
      {"a page called first: the browser is started all the same", {"/a", "/b"}, {}, true, {{"/a", 1}}, {"/a"}, 0,
       nullptr, true},
      {"no browser and no default handler", {}, {}, false, {}, {}, 1, "nenhum navegador encontrado"},
      {"browsers that cannot start and no default handler", {"/a"}, {"/a"}, false, {}, {"/a"}, 1,
       "/a não pôde ser iniciado; nenhum navegador padrão"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.failing = c.failing;
    r.fallbackResult = c.fallbackStarts;
    std::vector<std::string> heard;
    auto opening = launcher::WindowOpening::create([&](const std::string& why) { heard.push_back(why); });
    // A page that called before anything was started (its address opened by hand) changes nothing of
    // what is started.
    if (c.shownFirst) opening->shown();
    opening->open(kUrl, c.browsers, r.start(), r.fallback());
    for (const auto& step : c.steps) {
      if (step.program == "shown") opening->shown();
      else r.end(step.program, step.status);
    }
    EXPECT_EQ(r.programs(), c.tried);
    EXPECT_EQ(r.fallbacks.size(), c.fallbacks);
    if (c.failure) {
      EXPECT_EQ(heard, std::vector<std::string>{c.failure});
    } else {
      EXPECT_TRUE(heard.empty()) << heard.front();
    }
  }
}

TEST(Launcher, FailingFallbackIsSilent) {
  Recorder r;
  r.fallbackResult = false;
  ::testing::internal::CaptureStderr();
  launcher::openWindowWith(kUrl, {}, r.start(), r.fallback());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r.fallbacks.size(), 1u);
}

TEST(Launcher, JoinsWindowsPaths) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"C:\\Program Files (x86)", "Microsoft", "Edge", "Application", "msedge.exe"},
       "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"},
      {{"C:\\Program Files\\", "a.exe"}, "C:\\Program Files\\a.exe"},
      {{"C:/Users/Ana/AppData/Local", "x"}, "C:\\Users\\Ana\\AppData\\Local\\x"},
      {{"C:\\a\\\\b\\.\\c", "d"}, "C:\\a\\b\\c\\d"},
      {{"C:\\a\\..\\b", "c"}, "C:\\b\\c"},
      {{"C:\\..\\a"}, "C:\\a"},
      {{"\\\\server\\share\\apps", "..", "x.exe"}, "\\\\server\\share\\x.exe"},
      {{"\\\\server\\share\\..\\..", "x.exe"}, "\\\\server\\share\\x.exe"},
      {{"relative\\..\\..", "x"}, "..\\x"},
      {{"", "a", "", "b"}, "a\\b"},
      {{"C:\\"}, "C:\\"},
  };
  for (const auto& [elements, want] : cases) EXPECT_EQ(launcher::joinWindowsPath(elements), want);
}

// The Windows environment of a test: variables, and the files that exist.
struct FakeWindows {
  std::map<std::string, std::string> env;
  std::set<std::string> files;
  std::vector<std::string> asked;

  std::vector<std::string> candidates() {
    return launcher::edgeCandidates(
        [this](const char* n) {
          auto it = env.find(n);
          return it == env.end() ? std::string() : it->second;
        },
        [this](const std::string& p) {
          asked.push_back(p);
          return files.count(p) > 0;
        });
  }
};

const char* kX86 = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
const char* kPF = "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe";
const char* kLocal = "C:\\Users\\Ana\\AppData\\Local\\Microsoft\\Edge\\Application\\msedge.exe";
const std::map<std::string, std::string> kEnv = {
    {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
    {"ProgramFiles", "C:\\Program Files"},
    {"LocalAppData", "C:\\Users\\Ana\\AppData\\Local"},
};

TEST(LauncherEdgeSearch, CandidatesInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::set<std::string> files;
    std::vector<std::string> want;
  };
  auto without = [](std::string var) {
    auto e = kEnv;
    e.erase(var);
    return e;
  };
  auto emptied = [](std::string var) {
    auto e = kEnv;
    e[var] = "";
    return e;
  };
  auto both = [](std::string folder) {
    auto e = kEnv;
    e["ProgramFiles(x86)"] = folder;
    e["ProgramFiles"] = folder;
    return e;
  };
  const Case cases[] = {
      {"everywhere", kEnv, {kX86, kPF, kLocal}, {kX86, kPF, kLocal}},
      {"32-bit Windows: no ProgramFiles(x86)", without("ProgramFiles(x86)"), {kX86, kPF, kLocal}, {kPF, kLocal}},
      {"empty variable is skipped", emptied("ProgramFiles"), {kX86, kPF, kLocal}, {kX86, kLocal}},
      {"per-user installation only", kEnv, {kLocal}, {kLocal}},
      {"no Edge", kEnv, {}, {}},
      {"no variables", {}, {kX86, kPF, kLocal}, {}},
      {"two variables, one folder", both("C:\\Program Files"), {kPF}, {kPF, kPF}},
      {"folder with a trailing separator", {{"ProgramFiles", "C:\\Program Files\\"}}, {kPF}, {kPF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows w{c.env, c.files, {}};
    EXPECT_EQ(w.candidates(), c.want);
    // A skipped variable must not turn into a search relative to the current folder.
    for (const auto& p : w.asked) EXPECT_TRUE(p.rfind("C:\\", 0) == 0) << p;
  }
}

TEST(LauncherEdgeSearch, EdgeThatFailsToStartFallsThroughToTheDefaultBrowser) {
  FakeWindows w{kEnv, {kX86, kPF, kLocal}, {}};
  Recorder r;
  r.failing = {kX86};
  launcher::openWindowWith(kUrl, w.candidates(), r.start(), r.fallback());
  EXPECT_EQ(r.programs(), (std::vector<std::string>{kX86, kPF}));
  EXPECT_TRUE(r.fallbacks.empty());

  Recorder none;
  none.failing = {kX86, kPF, kLocal};
  launcher::openWindowWith(kUrl, w.candidates(), none.start(), none.fallback());
  EXPECT_EQ(none.programs(), (std::vector<std::string>{kX86, kPF, kLocal}));
  EXPECT_EQ(none.fallbacks, std::vector<std::string>{kUrl});
}

TEST(LaunchPage, FileUrlsEscapeWhatABrowserWouldReadOtherwise) {
  const std::tuple<std::string, char, std::string> cases[] = {
      {"/run/user/1000/tessary-0a1b.html", '/', "file:///run/user/1000/tessary-0a1b.html"},
      {"/tmp/a b/#x?y%z.html", '/', "file:///tmp/a%20b/%23x%3Fy%25z.html"},
      {"/home/jo\xC3\xA3o/p.html", '/', "file:///home/jo%C3%A3o/p.html"},  // UTF-8, byte by byte
      {"/tmp/C:x", '/', "file:///tmp/C%3Ax"},  // a colon is a drive's only on Windows
      {"C:\\Users\\Ana Lu\\AppData\\Local\\Temp\\tessary-1.html", '\\',
       "file:///C:/Users/Ana%20Lu/AppData/Local/Temp/tessary-1.html"},
      {"\\\\server\\share\\t.html", '\\', "file://server/share/t.html"},
  };
  for (const auto& [path, sep, want] : cases) EXPECT_EQ(launcher::fileUrl(path, sep), want) << path;
}

TEST(LaunchPage, ForwardsToTheLaunchAddressAndGoesWhenRemoved) {
  auto page = launcher::LaunchPage::create(kUrl);
  ASSERT_TRUE(page);
  // The URL names a file of the user's that holds the forwarding page.
  std::string path = page->url().substr(std::string("file://").size());
#ifdef _WIN32
  path = path.substr(1);  // "/C:/..." -> "C:/..."
#endif
  for (size_t i; (i = path.find("%20")) != std::string::npos;) path.replace(i, 3, " ");
  auto html = platform::readFile(path);
  ASSERT_TRUE(html) << page->url();
  EXPECT_EQ(*html, launcher::launchPageHtml(kUrl));
  EXPECT_NE(html->find("location.replace(\"" + kUrl + "\")"), std::string::npos);
  EXPECT_NE(html->find("content=\"0;url=" + kUrl + "\""), std::string::npos);
  EXPECT_NE(html->find("<meta name=\"referrer\" content=\"no-referrer\">"), std::string::npos);

  page->remove();
  EXPECT_FALSE(platform::fileExists(path));
  page->remove();  // a second time is harmless

  // Two pages never share a file.
  auto a = launcher::LaunchPage::create(kUrl), b = launcher::LaunchPage::create(kUrl);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->url(), b->url());
}

TEST(LaunchPage, RefusesAddressesThatCouldBreakOutOfThePage) {
  const char* bad[] = {
      "", "https://127.0.0.1:1/#k=ab", "javascript:alert(1)", "http://127.0.0.1:1/#k=ab\");alert(1);//",
      "http://127.0.0.1:1/#k=ab\"><script>", "http://127.0.0.1:1/#k=ab'", "http://127.0.0.1:1/#k=a b",
      "http://127.0.0.1:1/#k=ab\n", "http://127.0.0.1:1/#k=<ab>", "http://127.0.0.1:1/#k=a\\b",
  };
  for (const char* a : bad) EXPECT_FALSE(launcher::LaunchPage::create(a)) << a;
  EXPECT_TRUE(launcher::LaunchPage::create("http://[::1]:41234/#k=0a"));
}

}  // namespace
