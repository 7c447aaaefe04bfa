// The real executable: command line, exit statuses, log lines, launch address and lifetime.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "http/server.h"
#include "process.h"
#include "rawhttp.h"
#include "tempdir.h"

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

  RunningHost(std::vector<std::string> args, Process::Options o) {
    args.push_back("-print-url");
    proc = std::make_unique<Process>(kBin, args, o);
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
  std::string error;
  auto busy = http::Listener::open("127.0.0.1:0", error);
  ASSERT_TRUE(busy) << error;
  const std::string busyAddr = "127.0.0.1:" + std::to_string(busy->port());
  for (std::string addr : {busyAddr, std::string("127.0.0.1:99999"), std::string("localhost"),
                           std::string("127.0.0.1:port-that-does-not-exist")}) {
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
  std::string error;
  auto probe = http::Listener::open("127.0.0.1:0", error);
  ASSERT_TRUE(probe);
  int fixed = probe->port();
  probe.reset();
  RunningHost c({"-no-browser", "-listen", "127.0.0.1:" + std::to_string(fixed)}, env.options());
  EXPECT_EQ(c.port, fixed);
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
  // Pings keep the host alive well past the idle limit.
  for (int i = 0; i < 20; ++i) {
    auto r = h.call("POST", "/local/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(h.proc->running());
  // Assets and refused calls do not count as activity: the host ends all the same.
  std::optional<int> status;
  for (int i = 0; i < 100 && !(status = h.proc->wait(100ms)); ++i) {
    testsupport::rawRequest(h.port, testsupport::buildRequest("GET", "/index.html", h.port), false, 1s);
    h.call("POST", "/local/ping", false);
  }
  EXPECT_EQ(status, 0);
  // The window was opened once on the launch address, and the host wrote nothing but that line.
  EXPECT_NE(browser.calls().find("--app=" + h.url), std::string::npos) << browser.calls();
  EXPECT_TRUE(matches(h.proc->output(), kStamp + "JANELA [^\n]+\n")) << h.proc->output();
}

TEST(Lifetime, NoBrowserMeansNoWindowAndNoIdleExit) {
  Env env;
  FakeBrowser browser;
  RunningHost h({"-no-browser"}, shortLifetime(env, browser));
  std::this_thread::sleep_for(3500ms);  // more than twice the idle limit
  EXPECT_TRUE(h.proc->running());
  EXPECT_EQ(browser.calls(), "");

  auto first = h.call("POST", "/local/exit");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 204);
  EXPECT_EQ(first->body, "");
  // A second exit is answered alike, unless the host has already closed its server.
  auto second = h.call("POST", "/local/exit");
  if (second) EXPECT_EQ(second->status, 204);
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

}  // namespace
