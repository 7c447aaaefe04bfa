// The relay proxy, called as the route table calls it, against a scriptable stand-in for the relay: what
// the relay receives, what the page gets back, and what happens to the held token.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "app.h"
#include "build_settings.h"
#include "platform/platform.h"
#include "proxy.h"
#include "sys.h"
#include "upstream.h"

using namespace std::chrono_literals;
using testsupport::closedPort;
using testsupport::patternedText;
using testsupport::Upstream;
using testsupport::UpstreamExchange;
using testsupport::UpstreamRequest;

namespace {

// The escapes are the two UTF-8 bytes of "ã"; the "o" after them is no hex digit, so it ends the
// second escape. The closing newline is part of the body and is compared too.
const std::string kNoConnection = "{\"error\":\"Sem conex\xC3\xA3o com o servidor.\"}\n";
// It has the 48 characters that proxy_host_test.cpp cuts out of the launch line, and is
// distinctive enough to search for in everything the relay receives.
const std::string kLocalKey = std::string(48, 'a');

class Proxy : public ::testing::Test {
 protected:
  // All three token hooks are replaced before a test makes its first call, so no test reads or
  // changes a real stored sign-in. The hooks take only storeMu_ and so work whether or not their
  // caller holds app_.mu.
  void SetUp() override {
    // The calls go through the real HTTPS client to a stand-in relay on this machine, never a proxy.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      testsupport::unsetEnv(v);
    // The stored sign-in is the test's own: what the proxy saved and removed, in memory.
    app_.tokens.load = [this] { return stored().value_or(""); };
    app_.tokens.save = [this](const std::string& t) {
      std::lock_guard lock(storeMu_);
      stored_ = t;
    };
    // Removal leaves nullopt and not an empty string, so a test can tell a removed token from an
    // empty one that was saved.
    app_.tokens.remove = [this] {
      std::lock_guard lock(storeMu_);
      stored_.reset();
    };
  }

  // The "/remote" prefix is what the expected targets begin with: "/api/me" from the page arrives
  // as "/remote/api/me". The relay is set without a lock, so point the App before starting the
  // call, not during it.
  void pointAt(const Upstream& up) { app_.relay = "ws://127.0.0.1:" + std::to_string(up.port()) + "/remote"; }

  // Changes only the token in memory. Tests that care about the stored one set it separately with
  // store(), and the two may differ.
  void holdToken(const std::string& t) {
    std::lock_guard lock(app_.mu);
    app_.token = t;
  }
  std::string heldToken() {
    std::lock_guard lock(app_.mu);
    return app_.token;
  }

  // The stored token; nullopt when none is stored.
  std::optional<std::string> stored() {
    std::lock_guard lock(storeMu_);
    return stored_;
  }
  void store(const std::string& t) {
    std::lock_guard lock(storeMu_);
    stored_ = t;
  }

  // A page's request as the route table hands it over: the page's own headers included, all of which
  // must stay behind.
  static http::Request pageRequest(const std::string& method, const std::string& path,
                                   const std::string& body = {}, const std::string& query = {}) {
    // path and rawPath get the same text. The path stands for one that is already decoded, which
    // is why the escaping test can hand over spaces, control characters and a bare "%".
    http::Request r;
    r.method = method;
    r.path = path;
    r.rawPath = path;
    r.query = query;
    r.target = path + (query.empty() ? "" : "?" + query);
    r.host = "127.0.0.1:4000";
    r.body = body;
    r.headers.set("Host", "127.0.0.1:4000");
    r.headers.set("X-Local-Key", kLocalKey);
    // This value and the text/plain type below differ from anything the proxy should send, so a
    // header that slipped through would be recognised by its value.
    r.headers.set("Authorization", "Bearer from-the-page");
    r.headers.set("Cookie", "a=b");
    r.headers.set("Origin", "http://127.0.0.1:4000");
    r.headers.set("Content-Type", "text/plain");
    r.headers.set("Accept-Encoding", "gzip");
    return r;
  }

  // Blocks until the proxy has finished, so a test that has to act while a call is under way runs
  // this through std::async. The header set beforehand lets a test see that the proxy adds to the
  // response's headers and does not replace them.
  http::Response call(const http::Request& r, const ProxyLimits& limits = ProxyLimits{}) {
    http::Response w;
    w.headers.set("X-Content-Type-Options", "nosniff");  // as the loopback guard leaves it
    proxy(app_, r, w, limits);
    return w;
  }

  // Declared before app_ and therefore destroyed after it, since the hooks inside app_ use these
  // two members.
  std::mutex storeMu_;
  std::optional<std::string> stored_;
  App app_;
};

// The missing Cache-Control is what separates this reply, written by the proxy itself, from a
// passed-on relay reply, which carries "no-store".
void expectNoConnection(const http::Response& w) {
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.get("Cache-Control"), std::nullopt);
  EXPECT_EQ(w.body, kNoConnection);
}

}  // namespace

TEST(ApiBase, TurnsTheRelayUrlIntoTheRestBase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://relay.tessary.com/remote", "https://relay.tessary.com/remote"},
      {"ws://127.0.0.1:8080/remote", "http://127.0.0.1:8080/remote"},
      {"ws://127.0.0.1:8080/remote/", "http://127.0.0.1:8080/remote"},
      {"wss://relay.example:444//", "https://relay.example:444"},
      // Only the scheme turns: a scheme-like text further on is part of the path.
      {"wss://h/a/ws://b", "https://h/a/ws://b"},
      {"ws://127.0.0.1:1/a/wss://b", "http://127.0.0.1:1/a/wss://b"},
      {"wss://h/ws:/", "https://h/ws:"},
  };
  for (auto& [relay, base] : cases) EXPECT_EQ(apiBase(relay), base) << relay;
}

TEST_F(Proxy, ForwardsMethodPathAndBodyWithOnlyItsOwnHeaders) {
  struct Case {
    std::string method, path, query, body;
    std::string token;  // held by the host during the call
    std::string target;  // as the relay must see it
  };
  // The first and fifth cases carry a query and expect a target without one: the page's query is
  // not forwarded. In the first it also holds the local key, which must not leave the machine.
  const std::vector<Case> cases = {
      {"GET", "/api/me", "x=1&k=" + kLocalKey, "", "tok-1", "/remote/api/me"},
      {"GET", "/api/devices", "", "", "", "/remote/api/devices"},
      {"POST", "/api/auth/login", "", "{\"email\":\"a@b.c\",\"password\":\"pw\"}", "", "/remote/api/auth/login"},
      {"PATCH", "/api/devices/123456789012", "", "{\"name\":\"n\"}", "tok-2", "/remote/api/devices/123456789012"},
      {"DELETE", "/api/devices/123456789012", "q", "", "tok-2", "/remote/api/devices/123456789012"},
      {"HEAD", "/api/me", "", "", "tok-3", "/remote/api/me"},
  };
  Upstream up([](UpstreamExchange& ex) {
    // A reply to HEAD announces the 11 bytes of {"ok":true} but sends none. It is written raw for
    // that reason, and the proxy must finish without waiting for a body.
    if (ex.request().method == "HEAD")
      ex.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n");
    else
      ex.reply(200, "{\"ok\":true}", {{"Content-Type", "application/json"}, {"Set-Cookie", "s=1"}, {"X-Relay", "1"}});
  });
  pointAt(up);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    holdToken(c.token);
    auto w = call(pageRequest(c.method, c.path, c.body, c.query));
    EXPECT_EQ(w.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.method == "HEAD" ? "" : "{\"ok\":true}");
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.headers.get("Set-Cookie"), std::nullopt);
    EXPECT_EQ(w.headers.get("X-Relay"), std::nullopt);

    ASSERT_TRUE(up.waitForRequests(i + 1, 5s));
    UpstreamRequest q = up.requests()[i];
    EXPECT_EQ(q.method, c.method);
    EXPECT_EQ(q.target, c.target);
    EXPECT_EQ(q.body, c.body);
    EXPECT_EQ(q.header("Content-Type"), "application/json") << "whatever the method";
    EXPECT_EQ(q.count("Content-Type"), 1);
    if (c.token.empty())
      EXPECT_EQ(q.count("Authorization"), 0) << "the page's own Authorization must not pass";
    else
      EXPECT_EQ(q.header("Authorization"), "Bearer " + c.token);
    // The value check above sees one header; the count also rules out the page's own Authorization
    // travelling beside the host's.
    EXPECT_EQ(q.count("Authorization"), c.token.empty() ? 0 : 1);
    for (const char* absent : {"X-Local-Key", "Cookie", "Origin", "Accept-Encoding", "Expect"})
      EXPECT_EQ(q.count(absent), 0) << absent;
    for (auto& [name, value] : q.headers) EXPECT_EQ(value.find(kLocalKey), std::string::npos) << name;
  }
}

TEST_F(Proxy, PassesTheRelaysStatusTypeAndBody) {
  struct Case {
    std::string raw;
    int status;
    std::string contentType;
    std::string body;
  };
  // Of two Content-Type headers the first is used. The chunked reply sends "[1," and "2]" as
  // chunks of 3 and 2 bytes, and the page gets them joined as "[1,2]" with no trace of the
  // framing.
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nnot found", 404,
       "text/plain", "not found"},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Type: text/html\r\n"
       "Content-Length: 13\r\n\r\n{\"error\":\"x\"}",
       500, "application/json", "{\"error\":\"x\"}"},
      // No type from the relay: the page's reply says so with an empty one.
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", 200, "", "[]"},
      {"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\n[1,\r\n2\r\n2]\r\n0\r\n\r\n",
       201, "application/json", "[1,2]"},
  };
  for (auto& c : cases) {
    Upstream up([&](UpstreamExchange& ex) { ex.write(c.raw); });
    pointAt(up);
    auto w = call(pageRequest("GET", "/api/devices"));
    EXPECT_EQ(w.status, c.status);
    // For the reply without a type this needs the header to be present and empty; an absent header
    // would be nullopt and would not match.
    EXPECT_EQ(w.headers.get("Content-Type"), c.contentType);
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(w.body, c.body);
  }
}

// A redirect of the relay's reaches the page as the relay's reply and is never followed: following it
// would carry the bearer token wherever its Location points, on the relay or off it.
TEST_F(Proxy, NeverFollowsARelaysRedirect) {
  // A second server that is not the relay. It should receive nothing in any case, which is checked
  // once after the loop.
  Upstream elsewhere;
  holdToken("tok-R");
  // The 307 and 308 cases matter most for leaks, because a client that follows them repeats the
  // POST with its body at the new address.
  const std::vector<std::pair<int, std::string>> cases = {
      {302, "/remote/api/devices/moved"},
      {301, "/remote/api/me"},
      {307, elsewhere.url() + "/collect"},
      {308, elsewhere.url() + "/collect"},
  };
  for (const auto& [status, location] : cases) {
    SCOPED_TRACE(std::to_string(status) + " to " + location);
    Upstream up([&](UpstreamExchange& ex) {
      ex.reply(status, "{\"moved\":true}", {{"Content-Type", "application/json"}, {"Location", location}});
    });
    pointAt(up);
    auto w = call(pageRequest("POST", "/api/devices", "{}"));
    EXPECT_EQ(w.status, status);
    EXPECT_EQ(w.body, "{\"moved\":true}");
    // The Location is withheld from the page as well, so the page cannot follow it either.
    EXPECT_FALSE(w.headers.get("Location"));
    // A redirect followed on the relay itself would show up here as a second request.
    EXPECT_EQ(up.requests().size(), 1u);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(heldToken(), "tok-R");
}

TEST_F(Proxy, PathIsEscapedAgainSoItCannotChangeWhatItAddresses) {
  // Whatever could end the path or start another part of the request is escaped, while "/" and the
  // punctuation allowed in a path pass as they are. The NUL case gives its length, 16, because a
  // string built from the literal alone would stop at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/devices/a?b=1", "/remote/api/devices/a%3Fb=1"},
      {"/api/devices/a#frag", "/remote/api/devices/a%23frag"},
      {"/api/devices/100%", "/remote/api/devices/100%25"},
      {"/api/devices/%41", "/remote/api/devices/%2541"},  // the page's escape, decoded once, stays decoded
      {"/api/devices/a b", "/remote/api/devices/a%20b"},
      {"/api/devices/a\r\nb\t\x01", "/remote/api/devices/a%0D%0Ab%09%01"},
      {std::string("/api/devices/a\0b", 16), "/remote/api/devices/a%00b"},
      {"/api/devices/Jos\xC3\xA9", "/remote/api/devices/Jos%C3%A9"},
      {"/api/devices/a\\b\"c<d>", "/remote/api/devices/a%5Cb%22c%3Cd%3E"},
      {"/api/devices/a/b", "/remote/api/devices/a/b"},
      {"/api/devices/x:y@z!$&'()*+,;=-._~", "/remote/api/devices/x:y@z!$&'()*+,;=-._~"},
      {"/api/devices/...", "/remote/api/devices/..."},
  };
  Upstream up;
  pointAt(up);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& [path, target] = cases[i];
    auto w = call(pageRequest("GET", path));
    EXPECT_EQ(w.status, 200) << target;
    ASSERT_TRUE(up.waitForRequests(i + 1, 5s));
    auto q = up.requests()[i];
    EXPECT_EQ(q.target, target);
  }
}

// The mux cleans paths with their escapes left alone, so "%2e%2e" gets past it and is a real ".."
// once decoded. The proxy therefore has to refuse dot segments itself, or the call could leave the
// "/api/" part of the relay.
TEST_F(Proxy, DotSegmentsAreRefusedNotForwarded) {
  Upstream up;
  pointAt(up);
  for (std::string path : {"/api/../admin", "/api/devices/..", "/api/./me", "/api/devices/../../x"}) {
    auto w = call(pageRequest("GET", path));
    EXPECT_EQ(w.status, 400) << path;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, "pedido inv\xC3\xA1lido\n");
  }
  // Proving that nothing arrived takes a short wait; the expected result is that it runs out.
  EXPECT_FALSE(up.waitForRequests(1, 100ms));
}

// The port is beyond 65535, so no request can be made from the URL. The reply is the 400 of a
// refused path and not the 502 of a relay that could not be reached.
TEST_F(Proxy, RequestThatCannotBeBuiltIsRefused) {
  app_.relay = "ws://127.0.0.1:99999999/remote";  // no such port
  auto w = call(pageRequest("GET", "/api/me"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, "pedido inv\xC3\xA1lido\n");
}

TEST_F(Proxy, PageBodyIsCutAtItsLimit) {
  struct Case {
    std::size_t size;
    bool serverTruncated;
  };
  // The sizes sit just below, at and just above the limit of 65536 bytes, then far beyond it. The
  // last also has the flag for a body that the server had already cut, which must be forwarded
  // like the others and not refused.
  const std::vector<Case> cases = {{65535, false}, {65536, false}, {65537, false}, {200000, false}, {1u << 20, true}};
  Upstream up;
  pointAt(up);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string body = patternedText(cases[i].size);
    auto r = pageRequest("POST", "/api/assistant", body);
    r.bodyTruncated = cases[i].serverTruncated;
    auto w = call(r);
    EXPECT_EQ(w.status, 200);
    ASSERT_TRUE(up.waitForRequests(i + 1, 5s));
    auto q = up.requests()[i];
    EXPECT_EQ(q.body, body.substr(0, 65536)) << cases[i].size;
    // The length has to describe the cut body: 65535 for the first case and 65536 for the rest.
    // Announcing the page's original size would leave the relay waiting for bytes that are not
    // coming.
    EXPECT_EQ(q.header("Content-Length"), std::to_string(std::min<std::size_t>(65536, cases[i].size)));
  }
}

TEST_F(Proxy, RelayBodyIsCutAtItsLimitWithTheRelaysStatus) {
  // This is 4 MiB. The largest size below, 40 MiB, is ten times that.
  const std::size_t limit = 4194304;
  for (std::size_t size : {limit, limit + 1, limit + 5000, std::size_t{40} << 20}) {
    std::string body = patternedText(size);
    // The unusual status shows that the relay's own is passed on even when its body is cut. The
    // handler refers to body, which must therefore be declared before the server.
    Upstream up([&](UpstreamExchange& ex) { ex.reply(207, body, {{"Content-Type", "application/octet-stream"}}); });
    pointAt(up);
    auto w = call(pageRequest("GET", "/api/devices"));
    EXPECT_EQ(w.status, 207) << size;
    EXPECT_EQ(w.headers.get("Content-Type"), "application/octet-stream");
    ASSERT_EQ(w.body.size(), std::min(size, limit)) << size;
    // Compared as a plain condition so that a failure does not print megabytes of text.
    EXPECT_TRUE(w.body == body.substr(0, limit)) << size;
  }
}

// A relay that cannot be reached says nothing about whether the token is still valid, so both the
// held and the stored token stay. The code check is included because it may replace a token, and
// must not do so without a reply.
TEST_F(Proxy, NoReplyGivesTheProxysOwn502AndKeepsTheToken) {
  app_.relay = "ws://127.0.0.1:" + std::to_string(closedPort()) + "/remote";
  store("held");
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/me"}, {"POST", "/api/auth/verify"}, {"GET", "/api/devices"}}) {
    holdToken("held");
    auto w = call(pageRequest(method, path, "{}"));
    expectNoConnection(w);
    EXPECT_EQ(heldToken(), "held") << path;
    EXPECT_EQ(stored(), "held") << path;
  }
}

// The technician asked to sign out: no failure on the way to the relay keeps the token, neither a relay
// that does not answer nor a call that cannot be sent at all.
TEST_F(Proxy, SignOutAlwaysDropsTheToken) {
  struct Case {
    const char* name;
    std::string relay, path;
  };
  const std::vector<Case> cases = {
      {"relay unreachable", "ws://127.0.0.1:" + std::to_string(closedPort()) + "/remote", "/api/auth/logout"},
      {"relay URL that does not parse", "ws://127.0.0.1:99999999/remote", "/api/auth/logout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.relay = c.relay;
    store("held");
    holdToken("held");
    auto w = call(pageRequest("POST", c.path, "{}"));
    // The two cases fail at different points, one when connecting and one when building the
    // request, so only an error status is required here. What counts is that both copies of the
    // token are gone.
    EXPECT_GE(w.status, 400);
    EXPECT_EQ(heldToken(), "");
    EXPECT_EQ(stored(), std::nullopt);
  }
}

// A token that could not be sent in a header as it is: the sign-in fails with the proxy's own 502, and
// neither the token nor the relay's reply, which carries it, is kept or handed to the page.
TEST_F(Proxy, CodeCheckWithATokenUnfitForAHeaderIsAFailedSignIn) {
  // Between them these contain CR, LF, space, tab, NUL, DEL and a character beyond ASCII. The
  // explicit length of 4 keeps the NUL in its string.
  for (std::string token : {std::string("t\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\rb"),
                            std::string("a b"), std::string("tab\t"), std::string("nul\0", 4),
                            std::string("del\x7f"), std::string("t\xC3\xA9")}) {
    SCOPED_TRACE(token);
    // Writing the reply with the JSON library escapes the control characters, so the reply itself
    // is valid JSON and it is the decoded token that gets refused.
    nlohmann::json reply = {{"token", token}, {"email", "ana@x.com"}, {"org", "Acme"}};
    Upstream up([&](UpstreamExchange& ex) { ex.reply(200, reply.dump(), {{"Content-Type", "application/json"}}); });
    pointAt(up);
    holdToken("");
    auto w = call(pageRequest("POST", "/api/auth/verify", "{}"));
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, "{\"error\":\"Resposta inv\xC3\xA1lida do servidor.\"}\n");
    EXPECT_EQ(heldToken(), "");
    EXPECT_EQ(stored(), std::nullopt);
  }
  // And the next call goes out signed out, as before.
  Upstream me;
  pointAt(me);
  call(pageRequest("GET", "/api/me"));
  ASSERT_TRUE(me.waitForRequests(1, 5s));
  EXPECT_FALSE(me.requests()[0].header("Authorization"));
}

TEST_F(Proxy, TimeLimits) {
  // The relay's 1200 ms lie between the two limits, so the same reply is in time for the assistant
  // and too late for every other path, with a wide margin on both sides.
  ProxyLimits limits;
  limits.call = 400ms;
  limits.assistant = 4s;
  // Every reply takes a while; only the assistant's own path may wait that long.
  Upstream up([](UpstreamExchange& ex) {
    if (!ex.sleep(1200ms)) return;
    ex.reply(200, "{\"reply\":\"ok\"}");
  });
  pointAt(up);
  holdToken("held");
  auto w = call(pageRequest("POST", "/api/assistant", "{\"id\":\"1\",\"message\":\"m\"}"), limits);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"reply\":\"ok\"}");
  // The longer limit belongs to one exact path. A deeper path, a longer name and another letter
  // case all get the short one, and running out of time leaves the token held.
  for (std::string path : {"/api/assistant/x", "/api/assistants", "/api/me", "/api/Assistant"}) {
    expectNoConnection(call(pageRequest("POST", path, "{}"), limits));
    EXPECT_EQ(heldToken(), "held");
  }
}

// The limits in force take a test's shorter assistant limit (how it is read: test_settings_test.cpp), and
// only that one.
TEST_F(Proxy, LimitsInForceTakeATestsAssistantLimit) {
  testsupport::setEnv("TESSARY_ASSISTANT_MS", "1500");
  ProxyLimits limits = proxyLimits();
  // Unset straight after the reading, so that the last check sees the ordinary limit and later
  // tests are not affected.
  testsupport::unsetEnv("TESSARY_ASSISTANT_MS");
  // A release build ignores the variable and keeps its 55 s; any other build takes the 1500 ms.
  EXPECT_EQ(limits.assistant.count(), settings::releaseBuild ? 55000 : 1500);
  EXPECT_EQ(limits.call.count(), 20000) << "every other path keeps its limit";
  EXPECT_EQ(proxyLimits().assistant.count(), 55000);
}

TEST_F(Proxy, BodyCutByTheTimeLimitKeepsWhatArrived) {
  ProxyLimits limits;
  limits.call = 500ms;
  Upstream up([](UpstreamExchange& ex) {
    // Announces 1000 bytes and sends 4. The status and headers are then already in, so when the
    // limit strikes the page gets those with "[1,2", and not the 502 given when nothing arrived.
    ex.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n[1,2");
    // Keeps the connection open, so that it is the proxy's time limit that ends the reply and not
    // the relay closing.
    ex.waitForPeerClose(10s);
  });
  pointAt(up);
  auto w = call(pageRequest("GET", "/api/devices"), limits);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body, "[1,2");
}

TEST_F(Proxy, TokenRules) {
  struct Case {
    const char* name;
    std::string method, path;
    int status;
    std::string held;      // before the call
    std::string heldAfter;
    bool removed;  // from the store
  };
  // A 401 drops the token that was sent, except on the login, invite and verify paths, where it
  // speaks of the credentials just entered. Logout drops it whatever the status. A 401 while
  // signed out removes nothing from the store, since no token was sent that could have been
  // rejected.
  const std::vector<Case> cases = {
      {"401 on me with a token", "GET", "/api/me", 401, "old", "", true},
      {"401 on devices with a token", "GET", "/api/devices", 401, "old", "", true},
      {"401 on the assistant with a token", "POST", "/api/assistant", 401, "old", "", true},
      {"401 while signed out", "GET", "/api/me", 401, "", "", false},
      {"401 on login leaves a held token", "POST", "/api/auth/login", 401, "old", "old", false},
      {"401 on invite leaves it too", "POST", "/api/auth/invite", 401, "old", "old", false},
      {"403 is not a rejection of the token", "GET", "/api/me", 403, "old", "old", false},
      {"logout answered 200", "POST", "/api/auth/logout", 200, "old", "", true},
      {"logout answered 500", "POST", "/api/auth/logout", 500, "old", "", true},
      {"logout answered 401", "POST", "/api/auth/logout", 401, "old", "", true},
      {"verify answered 401", "POST", "/api/auth/verify", 401, "old", "old", false},
  };
  for (auto& c : cases) {
    Upstream up([&](UpstreamExchange& ex) { ex.reply(c.status, "{\"error\":\"e\"}"); });
    pointAt(up);
    // Always filled, and with a text other than the held token, so that a removal shows even in
    // the case that holds none.
    store("stored");
    holdToken(c.held);
    auto w = call(pageRequest(c.method, c.path, "{}"));
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, "{\"error\":\"e\"}") << c.name;
    EXPECT_EQ(heldToken(), c.heldAfter) << c.name;
    EXPECT_EQ(stored().has_value(), !c.removed) << c.name;
  }
}

TEST_F(Proxy, CodeCheckTakesTheTokenAndHandsThePageOnlyEmailAndOrg) {
  struct Case {
    const char* name;
    std::string reply;
    std::string token;  // held afterwards
    std::string body;   // what the page receives
  };
  const std::vector<Case> cases = {
      {"extra members", "{\"token\":\"t-1\",\"email\":\"ana@x.com\",\"org\":\"Acme\",\"name\":\"Ana\",\"extra\":[1]}",
       "t-1", "{\"email\":\"ana@x.com\",\"org\":\"Acme\"}"},
      {"names in other letter cases", "{\"Org\":\"Acme\",\"EMAIL\":\"ana@x.com\",\"TOKEN\":\"t-2\"}", "t-2",
       "{\"email\":\"ana@x.com\",\"org\":\"Acme\"}"},
      {"later member of the same name wins", "{\"token\":\"first\",\"Token\":\"second\"}", "second",
       "{\"email\":\"\",\"org\":\"\"}"},
      {"escaping of the reply writer", "{\"token\":\"t-3\",\"email\":\"a<b>&c\",\"org\":\"S\\u00e3o \\u2028\\\"P\\\"\"}",
       "t-3", "{\"email\":\"a\\u003cb\\u003e\\u0026c\",\"org\":\"S\xC3\xA3o \\u2028\\\"P\\\"\"}"},
      {"null members count as absent", "{\"token\":\"t-4\",\"email\":null}", "t-4", "{\"email\":\"\",\"org\":\"\"}"},
      {"a byte that is not UTF-8", "{\"token\":\"t-5\",\"email\":\"e\",\"org\":\"A\xFF\"}", "t-5",
       "{\"email\":\"e\",\"org\":\"A\xEF\xBF\xBD\"}"},
  };
  for (auto& c : cases) {
    // The relay's full type, charset included, is expected back although the proxy rewrites the
    // body.
    Upstream up([&](UpstreamExchange& ex) { ex.reply(200, c.reply, {{"Content-Type", "application/json; charset=utf-8"}}); });
    pointAt(up);
    holdToken("");
    auto w = call(pageRequest("POST", "/api/auth/verify", "{\"ticket\":\"t\",\"code\":\"123456\"}"));
    EXPECT_EQ(w.status, 200) << c.name;
    // The exact comparison also proves that the token itself and the extra members do not reach
    // the page.
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(heldToken(), c.token) << c.name;
    EXPECT_EQ(stored(), c.token) << c.name;
  }

  // The next call goes out with the token just taken.
  Upstream me;
  pointAt(me);
  call(pageRequest("GET", "/api/me"));
  ASSERT_TRUE(me.waitForRequests(1, 5s));
  // "t-5" comes from the last case above, so a case added after it changes this value.
  EXPECT_EQ(me.requests()[0].header("Authorization"), "Bearer t-5");
}

TEST_F(Proxy, CodeCheckWithoutAUsableTokenPassesUnchanged) {
  // The reply is used only if it is one complete JSON object with a non-empty string token and
  // fitting members. An org that is an object spoils it although the token is good, and so does
  // text after the closing brace.
  const std::vector<std::string> replies = {
      "{\"email\":\"ana@x.com\",\"org\":\"Acme\"}",
      "{\"token\":\"\",\"email\":\"ana@x.com\"}",
      "not json",
      "",
      "[{\"token\":\"t\"}]",
      "{\"token\":123,\"email\":\"e\"}",
      "{\"token\":\"t\",\"org\":{\"name\":\"o\"}}",
      "{\"token\":\"t\"} trailing",
      "{\"token\":\"t\"",
  };
  for (auto& reply : replies) {
    Upstream up([&](UpstreamExchange& ex) { ex.reply(200, reply); });
    pointAt(up);
    // Starts signed in, to show that an unusable reply neither replaces nor drops what was there.
    holdToken("held");
    store("held");
    auto w = call(pageRequest("POST", "/api/auth/verify", "{}"));
    EXPECT_EQ(w.status, 200) << reply;
    EXPECT_EQ(w.body, reply);
    EXPECT_EQ(heldToken(), "held") << reply;
    EXPECT_EQ(stored(), "held") << reply;
  }
}

// Two calls overlap: the first leaves with "old" and is held at the relay, a sign-in meanwhile
// brings "new", and only then does the first get its 401. That answer is about "old" and must not
// sign the technician out of "new".
TEST_F(Proxy, AStale401DoesNotDropATokenTakenMeanwhile) {
  std::promise<void> signedInAgain;
  auto released = signedInAgain.get_future().share();
  Upstream up([&](UpstreamExchange& ex) {
    if (ex.request().target == "/remote/api/me") {
      // The wait has an end so that a check failing before the release cannot leave this handler,
      // and the test with it, hanging.
      released.wait_for(10s);
      ex.reply(401, "{\"error\":\"expired\"}");
    } else {
      ex.reply(200, "{\"token\":\"new\",\"email\":\"e\",\"org\":\"o\"}");
    }
  });
  pointAt(up);
  holdToken("old");
  auto me = std::async(std::launch::async, [&] { return call(pageRequest("GET", "/api/me")); });
  // The sign-in may start only once the relay has the first request; otherwise that request could
  // go out with the new token and the case would test nothing.
  ASSERT_TRUE(up.waitForRequests(1, 5s));
  auto verify = call(pageRequest("POST", "/api/auth/verify", "{}"));
  ASSERT_EQ(verify.status, 200);
  ASSERT_EQ(heldToken(), "new");
  signedInAgain.set_value();
  auto w = me.get();
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(up.requests()[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(heldToken(), "new");
  EXPECT_EQ(stored(), "new");
}

TEST_F(Proxy, CancelAbandonsTheUpstreamCall) {
  Upstream up([](UpstreamExchange& ex) { ex.waitForPeerClose(60s); });
  pointAt(up);
  holdToken("held");
  auto r = pageRequest("POST", "/api/assistant", "{}");
  // A second handle on the request's own cancellation, taken before the other thread starts using
  // the request.
  auto cancel = r.cancel;
  auto pending = std::async(std::launch::async, [&] { return call(r); });
  // Makes sure the cancellation hits a call already waiting at the relay and not one still to be
  // sent.
  ASSERT_TRUE(up.waitForRequests(1, 5s));
  cancel->cancel();
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
  expectNoConnection(pending.get());
  EXPECT_TRUE(up.waitForClosedByPeer(1, 3s));
  EXPECT_EQ(heldToken(), "held");
}

// The two calls share no request or response object, so the connection has to be kept elsewhere
// between them. Both the connection numbers and the count of accepted connections are checked.
TEST_F(Proxy, SequentialCallsShareOneConnection) {
  Upstream up;
  pointAt(up);
  EXPECT_EQ(call(pageRequest("GET", "/api/me")).status, 200);
  EXPECT_EQ(call(pageRequest("GET", "/api/devices")).status, 200);
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_EQ(up.accepted(), 1);
}
