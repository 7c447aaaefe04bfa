// The real executable: command line, exit statuses, log lines, launch address, lifetime, and its limits
// under a local client that means harm.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "http/server.h"
#include "process.h"
#include "rawhttp.h"
#include "tempdir.h"
#include "upstream.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

const std::string kBin = TESSARY_TECH_BIN;
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// Every run gets a configuration folder of its own, so that no stored token of the machine leaks in.
struct Env {
  testsupport::TempDir dir;
  Process::Options options() const {
    Process::Options o;
    o.env["XDG_CONFIG_HOME"] = dir.path();
    o.unsetEnv = {"TESSARY_TICK_MS", "TESSARY_IDLE_MS"};
    return o;
  }
};

std::pair<int, std::string> runHost(const std::vector<std::string>& args) {
  Env env;
  return testsupport::run(kBin, args, env.options(), 20s);
}

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// A host started with -print-url; the launch address is read from its log line.
struct RunningHost {
  std::unique_ptr<Process> proc;
  std::string url, key;
  int port = 0;

  // `wrapper`: a program and its arguments that start the host in turn (prlimit, say).
  RunningHost(std::vector<std::string> args, Process::Options o, std::vector<std::string> wrapper = {}) {
    args.push_back("-print-url");
    if (!wrapper.empty()) {
      std::string program = wrapper[0];
      wrapper.erase(wrapper.begin());
      wrapper.push_back(kBin);
      wrapper.insert(wrapper.end(), args.begin(), args.end());
      proc = std::make_unique<Process>(program, wrapper, o);
    } else {
      proc = std::make_unique<Process>(kBin, args, o);
    }
    auto line = proc->waitForLine("JANELA", 20s);
    if (!line) throw std::runtime_error("no launch address; output: " + proc->output());
    std::smatch m;
    static const std::regex re(kStamp + R"(JANELA (http://127\.0\.0\.1:(\d+)/#k=([0-9a-f]{48})))");
    if (!std::regex_match(*line, m, re)) throw std::runtime_error("unexpected line: " + *line);
    url = m[1];
    port = std::stoi(m[2]);
    key = m[3];
  }

  std::optional<testsupport::RawResponse> call(const std::string& method, const std::string& target, bool withKey = true) {
    std::vector<std::pair<std::string, std::string>> h;
    if (withKey) h.push_back({"X-Local-Key", key});
    return testsupport::rawRequest(port, testsupport::buildRequest(method, target, port, h), false, 10s);
  }
};

TEST(Startup, MalformedCommandLineShowsTheErrorAndSummaryAndExits2) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-x"}, "opção não definida: -x"},
      {{"--no-browsers"}, "opção não definida: -no-browsers"},
      {{"-relay"}, "falta o valor da opção: -relay"},
      {{"-no-browser", "-listen"}, "falta o valor da opção: -listen"},
      {{"-print-url=maybe"}, "valor inválido \"maybe\" para a opção -print-url: use true ou false"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto [status, out] = runHost(c.args);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out.rfind(c.error + "\nUso: tessary-tech", 0), 0u) << out;
    for (std::string o : {"-relay url", "-listen endereço", "-no-browser", "-print-url", "servidor wss://",
                          "endereço local", "não abrir a janela (testes)", "mostrar o endereço da janela (testes)",
                          "(padrão \"127.0.0.1:0\")", "(padrão \"wss://"})
      EXPECT_NE(out.find(o), std::string::npos) << o;
  }
}

TEST(Startup, HelpShowsTheSummaryAndExits0) {
  for (std::string h : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(h);
    auto [status, out] = runHost({h});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.rfind("Uso: tessary-tech [opções]\n", 0), 0u) << out;
    EXPECT_NE(out.find("-print-url"), std::string::npos);
    EXPECT_EQ(out.find("JANELA"), std::string::npos);
  }
}

TEST(Startup, RelayThatIsNeitherTlsNorLoopbackIsRefusedWithStatus1) {
  for (std::string relay : {"ws://localhost:9000/remote", "ws://127.0.0.1", "ws://127.0.0.1/remote",
                            "ws://127.0.0.1:", "ws://127.0.0.1:80@relay.example/remote", "ws://127.0.0.2:80/remote",
                            "http://127.0.0.1:9000/remote", "https://relay.example/remote", "WSS://relay.example/remote",
                            "Wss://relay.example", " wss://relay.example", "", "relay.example"}) {
    SCOPED_TRACE(relay);
    auto [status, out] = runHost({"-no-browser", "-relay", relay});
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(matches(out, kStamp + "use wss://\n")) << out;
  }
}

TEST(Startup, AcceptedRelayIsKeptWithoutTrailingSlashes) {
  for (auto [given, kept] : std::vector<std::pair<std::string, std::string>>{
           {"ws://127.0.0.1:9/remote//", "ws://127.0.0.1:9/remote"},
           {"ws://127.0.0.1:65000", "ws://127.0.0.1:65000"},
           {"wss://relay.example/remote/", "wss://relay.example/remote"}}) {
    SCOPED_TRACE(given);
    Env env;
    RunningHost h({"-no-browser", "-relay=" + given}, env.options());
    auto r = h.call("GET", "/local/config");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"relay\":\"" + kept + "\",\"signedIn\":false,\"version\":\"0.8.6\"}\n");
    ASSERT_TRUE(h.call("POST", "/local/exit"));
    EXPECT_EQ(h.proc->wait(10s), 0);
  }
}

TEST(Startup, ListenFailureIsLoggedWithStatus1) {
  auto busy = http::Listener::open("127.0.0.1:0");
  ASSERT_TRUE(busy) << busy.error();
  const std::string busyAddr = "127.0.0.1:" + std::to_string((*busy)->port());
  // Addresses beyond this machine's loopback are refused like one that cannot be bound.
  for (std::string addr : {busyAddr, std::string("127.0.0.1:99999"), std::string("localhost"),
                           std::string("127.0.0.1:port-that-does-not-exist"), std::string("0.0.0.0:0"),
                           std::string("[::]:0")}) {
    SCOPED_TRACE(addr);
    auto [status, out] = runHost({"-no-browser", "-print-url", "-listen", addr});
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(matches(out, kStamp + "escutar em " + std::regex_replace(addr, std::regex(R"([.\[\]])"), R"(\$&)") +
                                 ": [^\n]+\n"))
        << out;
  }
}

TEST(Startup, LaunchAddressCarriesTheChosenPortAndAFreshKey) {
  Env env;
  RunningHost a({"-no-browser"}, env.options());
  RunningHost b({"-no-browser"}, env.options());
  EXPECT_NE(a.port, 0);
  EXPECT_NE(a.port, b.port);
  EXPECT_NE(a.key, b.key);
  auto page = testsupport::rawRequest(a.port, testsupport::buildRequest("GET", "/", a.port));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto config = a.call("GET", "/local/config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 200);
  // b's key does not open a.
  auto wrong = testsupport::rawRequest(
      a.port, testsupport::buildRequest("GET", "/local/config", a.port, {{"X-Local-Key", b.key}}));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);

  // A fixed -listen address is used as given.
  int fixed = 0;
  {
    auto probe = http::Listener::open("127.0.0.1:0");
    ASSERT_TRUE(probe) << probe.error();
    fixed = (*probe)->port();
  }
  RunningHost c({"-no-browser", "-listen", "127.0.0.1:" + std::to_string(fixed)}, env.options());
  EXPECT_EQ(c.port, fixed);
}

// A host told to listen on another loopback address names that address in its launch address, and the
// pages' calls, which carry it as their Host, are served (not refused by the loopback guard).
TEST(Startup, AnotherLoopbackAddressIsServedUnderTheNameItPrints) {
  struct Case {
    std::string listen, ip, host;
  };
  const std::vector<Case> cases = {{"127.0.0.2:0", "127.0.0.2", "127.0.0.2"}, {"[::1]:0", "::1", "[::1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    if (!http::Listener::open(c.listen)) {
      std::cout << "this machine cannot listen on " << c.listen << "; case left out\n";
      continue;
    }
    Env env;
    Process proc(kBin, {"-no-browser", "-print-url", "-listen", c.listen}, env.options());
    auto line = proc.waitForLine("JANELA", 20s);
    ASSERT_TRUE(line) << proc.output();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(kStamp + R"(JANELA http://(\S+):(\d+)/#k=([0-9a-f]{48}))")))
        << *line;
    EXPECT_EQ(m[1].str(), c.host);
    int port = std::stoi(m[2]);
    std::string key = m[3];
    auto call = [&](const std::string& method, const std::string& target) {
      testsupport::RawConnection conn(port, c.ip);
      EXPECT_TRUE(conn.connected());
      conn.send(testsupport::buildRequest(method, target, port, {{"X-Local-Key", key}}, {},
                                          c.host + ":" + std::to_string(port)));
      auto r = conn.read(false, 10s);
      return r ? r->status : 0;
    };
    EXPECT_EQ(call("GET", "/"), 200);
    EXPECT_EQ(call("GET", "/local/config"), 200);
    EXPECT_EQ(call("POST", "/local/exit"), 204);
    EXPECT_EQ(proc.wait(10s), 0);
  }
}

// A folder holding a stand-in browser that records how it was started, for runs that open the window.
struct FakeBrowser {
  testsupport::TempDir dir;
  std::string log = dir.file("browser.log");
  FakeBrowser() {
    std::string script = dir.file("chromium");
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << log << "'\n";
    chmod(script.c_str(), 0755);
  }
  std::string calls() const {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The forwarding page that the window was opened on, once it was.
  std::optional<std::string> waitForPage(std::chrono::milliseconds timeout) const {
    static const std::regex re(R"(--app=file://(/\S+\.html) )");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::smatch m;
      std::string c = calls();
      if (std::regex_search(c, m, re)) return m[1].str();
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
};

Process::Options shortLifetime(const Env& env, const FakeBrowser& browser) {
  Process::Options o = env.options();
  o.unsetEnv.clear();
  o.env["TESSARY_TICK_MS"] = "100";
  o.env["TESSARY_IDLE_MS"] = "1500";
  o.env["PATH"] = browser.dir.path();  // only the stand-in browser; no prompt program either
  return o;
}

TEST(Lifetime, EndsWhenThePagesFallSilentButNotWhileTheyPing) {
  Env env;
  FakeBrowser browser;
  RunningHost h({}, shortLifetime(env, browser));
  // Pings keep the host alive well past the idle limit: between two of them the host must not end.
  for (int i = 0; i < 20; ++i) {
    auto r = h.call("POST", "/local/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    ASSERT_FALSE(h.proc->wait(150ms)) << "the host ended although the pages were pinging";
  }
  // Assets and refused calls do not count as activity: the host ends all the same.
  std::optional<int> status;
  for (int i = 0; i < 100 && !(status = h.proc->wait(100ms)); ++i) {
    testsupport::rawRequest(h.port, testsupport::buildRequest("GET", "/index.html", h.port), false, 1s);
    h.call("POST", "/local/ping", false);
  }
  EXPECT_EQ(status, 0);
  // The window was opened once, on the forwarding page (never on the launch address, whose key every user
  // could read in the browser's command line), which is gone once the host has ended; and the host wrote
  // nothing but its launch line.
  std::smatch page;
  std::string calls = browser.calls();
  ASSERT_TRUE(std::regex_match(calls, page, std::regex(R"(--app=file://(/\S+\.html) --window-size=1060,700 --no-first-run\n)")))
      << calls;
  EXPECT_EQ(calls.find(h.key), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(page[1].str()));
  EXPECT_TRUE(matches(h.proc->output(), kStamp + "JANELA [^\n]+\n")) << h.proc->output();
}

// Asked to end by the system – SIGTERM (kill, `make run` stopping), SIGINT (Ctrl+C), SIGHUP (its terminal
// closed) – the host takes the forwarding page away, as when it ends by itself, and ends by that signal, as
// whoever started it expects. A signal ignored when it started (nohup) stays ignored.
TEST(Lifetime, ASignalToEndTakesTheForwardingPageAway) {
  struct Case {
    std::vector<int> signals;
    int endsBy;
    std::vector<std::string> wrapper;
  };
  const std::vector<Case> cases = {
      {{SIGTERM}, SIGTERM, {}},
      {{SIGINT}, SIGINT, {}},
      {{SIGHUP}, SIGHUP, {}},
      {{SIGHUP, SIGTERM}, SIGTERM, {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "signals " << ::testing::PrintToString(c.signals) << ", wrapped: " << !c.wrapper.empty());
    Env env;
    FakeBrowser browser;
    Process::Options o = env.options();
    o.env["PATH"] = browser.dir.path();
    // No update check beyond this machine.
    o.env["TESSARY_DOWNLOAD_BASE"] = "http://127.0.0.1:" + std::to_string(testsupport::closedPort());
    RunningHost h({}, o, c.wrapper);
    auto page = browser.waitForPage(20s);
    ASSERT_TRUE(page) << "no window was opened: " << browser.calls();
    ASSERT_TRUE(std::filesystem::exists(*page));
    for (int sig : c.signals) h.proc->kill(sig);
    EXPECT_EQ(h.proc->wait(10s), 128 + c.endsBy);
    EXPECT_FALSE(std::filesystem::exists(*page)) << *page;
  }
}

TEST(Lifetime, NoBrowserMeansNoWindowAndNoIdleExit) {
  Env env;
  FakeBrowser browser;
  RunningHost h({"-no-browser"}, shortLifetime(env, browser));
  // More than twice the idle limit without a single request: the host must not end meanwhile.
  EXPECT_FALSE(h.proc->wait(3500ms)) << "the host ended for lack of activity although -no-browser was given";
  EXPECT_EQ(browser.calls(), "");

  auto first = h.call("POST", "/local/exit");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 204);
  EXPECT_EQ(first->body, "");
  // A second exit is answered alike, unless the host has already closed its server.
  auto second = h.call("POST", "/local/exit");
  if (second) {
    EXPECT_EQ(second->status, 204);
  }
  EXPECT_EQ(h.proc->wait(10s), 0);
  EXPECT_TRUE(matches(h.proc->output(), kStamp + "JANELA [^\n]+\n")) << h.proc->output();
}

TEST(Lifetime, ConcurrentExitsEndTheHostOnce) {
  Env env;
  RunningHost h({"-no-browser"}, env.options());
  std::vector<std::thread> callers;
  std::atomic<int> refused{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      auto r = h.call("POST", "/local/exit");
      if (r && r->status != 204) ++refused;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(h.proc->wait(10s), 0);
}

// A status line of /proc/PID/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
long procStatusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// A local process without the key holds 1,100 connections idle after a request and 1,000 with a body of
// a mebibyte announced and stalled, while the host has the 1,024 file descriptors that many systems give a
// process. The console's next call is answered within a second all the same, and the host's peak memory
// grows by less than 48 MiB (a host that buffered the bodies grew by about a gibibyte).
TEST(Limits, ConsoleIsAnsweredUnderIdleAndStalledConnections) {
  constexpr int kIdle = 1100, kStalled = 1000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096) {
    files.rlim_cur = std::max<rlim_t>(4096, std::min<rlim_t>(files.rlim_max, 65536));
    files.rlim_max = std::max(files.rlim_max, files.rlim_cur);
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) GTEST_SKIP() << "this test needs 4,096 file descriptors of its own";
  }
  Env env;
  RunningHost h({"-no-browser"}, env.options(), {"prlimit", "--nofile=1024:1024", "--"});
  long before = procStatusKiB(h.proc->pid(), "VmRSS");
  ASSERT_GT(before, 0);

  std::vector<std::unique_ptr<testsupport::RawConnection>> idle, stalled;
  const std::string asset = testsupport::buildRequest("GET", "/index.html", h.port);
  const std::string keepAlive = asset.substr(0, asset.find("Connection: close\r\n")) + "\r\n";
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<testsupport::RawConnection>(h.port));
    ASSERT_TRUE(idle.back()->send(keepAlive)) << "connection " << i;
    auto r = idle.back()->read(false, 10s);
    ASSERT_TRUE(r) << "connection " << i << " was not answered";
    EXPECT_EQ(r->status, 200);
  }
  const std::string stall = "POST /api/devices HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n" +
                            std::string(60 * 1024, 'x');
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<testsupport::RawConnection>(h.port));
    ASSERT_TRUE(stalled.back()->send(stall)) << "connection " << i;
  }
  // The host has taken in every connection once the last one has its answer; the first idle one made
  // room for the others long before.
  auto last = stalled.back()->read(false, 10s);
  ASSERT_TRUE(last) << "the host did not answer the last connection";
  EXPECT_TRUE(idle.front()->closedByPeer(10s));

  // Every deadline of the host is five seconds or more, so an answer within a second comes from a host
  // that makes room, not from one whose attackers timed out.
  auto start = std::chrono::steady_clock::now();
  auto config = h.call("GET", "/local/config");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 200);
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  long peak = procStatusKiB(h.proc->pid(), "VmHWM");
  // AddressSanitizer's shadow memory and its quarantine of freed blocks swell every allocation: the bound
  // speaks of the host as it ships, and the sanitizer build checks only the answer above.
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
  constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
  constexpr bool kAddressSanitizer = false;
#endif
  if (!kAddressSanitizer) {
    EXPECT_LT(peak - before, 48 * 1024) << "RSS " << before << " KiB at start, peak " << peak << " KiB";
  }
}

}  // namespace
