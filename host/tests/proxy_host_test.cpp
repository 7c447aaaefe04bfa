// The relay proxy inside the real host: the server's decoding, the route table and the local-key gate in
// front of it, the page's connection behind its cancellation, and the product's own time limits.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "process.h"
#include "rawhttp.h"
#include "tempdir.h"
#include "upstream.h"

using namespace std::chrono_literals;
using testsupport::closedPort;
using testsupport::Upstream;
using testsupport::UpstreamExchange;

namespace {

const std::string kNoConnection = "{\"error\":\"Sem conex\xC3\xA3o com o servidor.\"}\n";

}  // namespace

// ---- through the real host ---------------------------------------------------------------------------

namespace {

// The host started on a free port, pointed at a relay URL, with a configuration folder of the test's own.
class TechHost {
 public:
  TechHost(const std::string& relay, testsupport::Process::Options options) {
    options.unsetEnv.insert(options.unsetEnv.end(), {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    proc_ = std::make_unique<testsupport::Process>(
        TESSARY_TECH_BIN, std::vector<std::string>{"-no-browser", "-print-url", "-relay", relay}, options);
    auto line = proc_->waitForLine("JANELA ", 20s);
    if (!line) throw std::runtime_error("no launch address: " + proc_->output());
    auto at = line->find("http://127.0.0.1:");
    auto k = line->find("/#k=");
    if (at == std::string::npos || k == std::string::npos) throw std::runtime_error("launch line: " + *line);
    port_ = std::stoi(line->substr(at + 17, k - at - 17));
    key_ = line->substr(k + 4, 48);
  }

  int port() const { return port_; }
  const std::string& key() const { return key_; }

  // One page call with the local key, on a fresh connection.
  testsupport::RawResponse call(const std::string& method, const std::string& target, const std::string& body = {}) {
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Local-Key", key_}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = testsupport::rawRequest(port_, testsupport::buildRequest(method, target, port_, headers, body),
                                     method == "HEAD");
    if (!r) throw std::runtime_error("no reply from the host to " + method + " " + target);
    return *r;
  }

 private:
  std::unique_ptr<testsupport::Process> proc_;
  int port_ = 0;
  std::string key_;
};

std::string relayOf(const Upstream& up) { return "ws://127.0.0.1:" + std::to_string(up.port()) + "/remote"; }

testsupport::Process::Options isolated(const testsupport::TempDir& dir) {
  testsupport::Process::Options o;
  o.env["XDG_CONFIG_HOME"] = dir.path();
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + dir.file("no-bus");
  return o;
}

}  // namespace

TEST(ProxyThroughHost, ForwardsAsTheRelayExpectsAndAnswersAsThePageExpects) {
  testsupport::TempDir dir;
  Upstream up([](UpstreamExchange& ex) {
    ex.reply(200, "{\"email\":\"e\",\"org\":\"o\"}", {{"Content-Type", "application/json"}, {"Set-Cookie", "x=1"}});
  });
  TechHost host(relayOf(up), isolated(dir));

  auto w = host.call("GET", "/api/me?x=1&k=" + host.key());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"email\":\"e\",\"org\":\"o\"}");
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(w.header("Content-Security-Policy").has_value());
  EXPECT_EQ(w.count("Set-Cookie"), 0);

  // Escapes in the page's path reach the relay as escapes: "%3F" is not the start of a query.
  auto e = host.call("POST", "/api/devices/a%3Fb%23c%25d%20e", "{\"n\":1}");
  EXPECT_EQ(e.status, 200);

  ASSERT_TRUE(up.waitForRequests(2, 5s));
  auto reqs = up.requests();
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/remote/api/me");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/remote/api/devices/a%3Fb%23c%25d%20e");
  EXPECT_EQ(reqs[1].body, "{\"n\":1}");
  for (auto& q : reqs) {
    EXPECT_EQ(q.count("X-Local-Key"), 0);
    EXPECT_EQ(q.count("Authorization"), 0) << "signed out";
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    for (auto& [name, value] : q.headers) EXPECT_EQ(value.find(host.key()), std::string::npos) << name;
  }
  // Two page calls on two page connections, one connection to the relay.
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_EQ(up.accepted(), 1);
}

// The server reads no more of the page's body than the proxy forwards, and the page still gets the relay's
// answer; the connection, whose input is now out of step, closes after it.
TEST(ProxyThroughHost, ABodyBeyondTheLimitReachesTheRelayCut) {
  testsupport::TempDir dir;
  Upstream up([](UpstreamExchange& ex) { ex.reply(200, "{\"ok\":true}", {{"Content-Type", "application/json"}}); });
  TechHost host(relayOf(up), isolated(dir));
  std::string body = testsupport::patternedText(100000);
  auto w = host.call("POST", "/api/assistant", body);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"ok\":true}");
  EXPECT_EQ(w.header("Connection"), "close");
  ASSERT_TRUE(up.waitForRequests(1, 5s));
  EXPECT_TRUE(up.requests()[0].body == body.substr(0, 65536));
}

TEST(ProxyThroughHost, UnreachableRelayGivesTheJson502) {
  testsupport::TempDir dir;
  TechHost host("ws://127.0.0.1:" + std::to_string(closedPort()) + "/remote", isolated(dir));
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/api/me"},
                                                                              {"POST", "/api/auth/login"}}) {
    auto w = host.call(method, path, method == "POST" ? "{}" : "");
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.count("Cache-Control"), 0);
    EXPECT_EQ(w.body, kNoConnection);
  }
}

TEST(ProxyThroughHost, APageThatGivesUpFreesTheRelayCall) {
  testsupport::TempDir dir;
  std::atomic<bool> sawClose{false};
  Upstream up([&](UpstreamExchange& ex) {
    if (ex.waitForPeerClose(60s)) sawClose = true;
  });
  TechHost host(relayOf(up), isolated(dir));

  testsupport::RawConnection page(host.port());
  ASSERT_TRUE(page.connected());
  std::string body = "{\"id\":\"123456789012\",\"message\":\"hello\"}";
  ASSERT_TRUE(page.send("POST /api/assistant HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
                        "\r\nX-Local-Key: " + host.key() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(up.waitForRequests(1, 10s));
  page.close();
  // Well inside the assistant's 55 s: the call was abandoned, not left to run out.
  EXPECT_TRUE(up.waitForClosedByPeer(1, 2s));
  // The exchange's own wait returns on its thread a moment after the server has counted the close.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!sawClose && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(sawClose);
}

// A relay that takes calls and never answers them: however many hang, the pages, their assets and the
// local endpoints are answered, and only a relay call beyond the relay's own budget of 64 is turned away.
// When the pages give up, the relay calls go with them.
TEST(ProxyThroughHost, StalledRelayCallsLeaveThePagesAnswered) {
  constexpr int kRelayBudget = 64;
  testsupport::TempDir dir;
  Upstream up([](UpstreamExchange& ex) { ex.waitForPeerClose(60s); });
  TechHost host(relayOf(up), isolated(dir));

  std::vector<std::unique_ptr<testsupport::RawConnection>> stalled;
  const std::string call = "GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host.port()) +
                           "\r\nX-Local-Key: " + host.key() + "\r\n\r\n";
  for (int i = 0; i < kRelayBudget; ++i) {
    stalled.push_back(std::make_unique<testsupport::RawConnection>(host.port()));
    ASSERT_TRUE(stalled.back()->send(call)) << "call " << i;
  }
  ASSERT_TRUE(up.waitForRequests(kRelayBudget, 20s)) << up.requests().size() << " calls reached the relay";

  EXPECT_EQ(host.call("GET", "/").status, 200);
  EXPECT_EQ(host.call("GET", "/app.js").status, 200);
  EXPECT_EQ(host.call("GET", "/local/config").status, 200);
  EXPECT_EQ(host.call("POST", "/local/ping").status, 204);
  EXPECT_EQ(host.call("POST", "/local/session").status, 401);
  // Without the key a call never reaches the relay: it is refused as always, not turned away.
  auto noKey = testsupport::rawRequest(host.port(), testsupport::buildRequest("GET", "/api/me", host.port()));
  ASSERT_TRUE(noKey);
  EXPECT_EQ(noKey->status, 403);
  EXPECT_EQ(host.call("GET", "/api/me").status, 503);

  stalled.clear();
  EXPECT_TRUE(up.waitForClosedByPeer(kRelayBudget, 10s)) << up.closedByPeer() << " relay calls were abandoned";
  EXPECT_EQ(up.requests().size(), static_cast<std::size_t>(kRelayBudget));
}

// The product's own time limits, end to end: the assistant may take longer than 20 s, a neighbouring path
// may not. Both run at once, so the case costs one wait of a little over 20 s.
TEST(ProxyThroughHost, OnlyTheAssistantOutlivesTwentySeconds) {
  testsupport::TempDir dir;
  Upstream up([](UpstreamExchange& ex) {
    if (!ex.sleep(21500ms)) return;
    ex.reply(200, "{\"reply\":\"" + ex.request().target + "\"}");
  });
  TechHost host(relayOf(up), isolated(dir));
  auto started = std::chrono::steady_clock::now();
  auto assistant = std::async(std::launch::async, [&] { return host.call("POST", "/api/assistant", "{}"); });
  auto other = std::async(std::launch::async, [&] { return host.call("POST", "/api/assistant/history", "{}"); });
  auto o = other.get();
  auto cutAfter = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(o.status, 502);
  EXPECT_EQ(o.body, kNoConnection);
  EXPECT_GE(cutAfter, 19500ms) << "cut before its 20 s";
  auto a = assistant.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"reply\":\"/remote/api/assistant\"}");
}

// The held token as the page sees it (GET /local/config), moved only by the proxy's token rules.
TEST(ProxyThroughHost, SignInAndOutAsThePagesSeeIt) {
  testsupport::TempDir dir;
  std::atomic<int> meStatus{200};
  Upstream up([&](UpstreamExchange& ex) {
    const auto& t = ex.request().target;
    if (t == "/remote/api/auth/verify")
      ex.reply(200, "{\"token\":\"tok-A\",\"email\":\"tec@example.com\",\"org\":\"Oficina\",\"role\":\"admin\"}");
    else if (t == "/remote/api/me")
      ex.reply(meStatus, "{\"error\":\"sessao expirada\"}");
    else
      ex.reply(500, "{\"error\":\"falhou\"}");
  });
  TechHost host(relayOf(up), isolated(dir));
  auto signedIn = [&] {
    auto c = host.call("GET", "/local/config");
    if (c.status != 200) throw std::runtime_error("GET /local/config: " + c.raw);
    return c.body.find("\"signedIn\":true") != std::string::npos;
  };
  ASSERT_FALSE(signedIn());

  auto v = host.call("POST", "/api/auth/verify", "{\"ticket\":\"t\",\"code\":\"123456\",\"skipSetup\":false}");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "{\"email\":\"tec@example.com\",\"org\":\"Oficina\"}");
  EXPECT_TRUE(signedIn());

  meStatus = 403;
  EXPECT_EQ(host.call("GET", "/api/me").status, 403);
  EXPECT_TRUE(signedIn()) << "only a 401 says the token is no longer valid";
  EXPECT_EQ(up.requests().back().header("Authorization"), "Bearer tok-A");

  meStatus = 401;
  auto me = host.call("GET", "/api/me");
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.body, "{\"error\":\"sessao expirada\"}");
  EXPECT_FALSE(signedIn());

  // Signed in again, then out through a sign-out that the relay answers with a failure.
  EXPECT_EQ(host.call("POST", "/api/auth/verify", "{}").status, 200);
  EXPECT_TRUE(signedIn());
  auto out = host.call("POST", "/api/auth/logout");
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.body, "{\"error\":\"falhou\"}");
  EXPECT_FALSE(signedIn());
  EXPECT_EQ(up.requests().back().header("Authorization"), "Bearer tok-A");
}
