/*
 * Drives the host's route table end to end: the fixture serves it on a free loopback port and the
 * tests send raw HTTP to it, then check status, headers and body as they came over the wire. A few
 * tests skip the socket and call the host, key and body-size decisions directly on a bare App.
 * Server threads and the test share one App, so a test can change its state between requests and
 * see the next reply follow, taking its mutex for the token and the activity stamp. A request
 * passes the host check first, then routing, then the key check on local and proxied calls, and
 * many cases here pin down which of these answers.
 */
#include "routes.h"

#include <gtest/gtest.h>

#include <future>

#include "assets_data.h"
#include "build_settings.h"
#include "http/server.h"
#include "platform/platform.h"
#include "rawhttp.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawResponse;

// 48 characters; the near-miss cases rely on that length through index 47 and substr(0, 47).
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef";
// The host's clock in these tests: it stands still, so that a stamp of activity shows as this very time.
const MonoClock::time_point kNow = MonoClock::time_point(std::chrono::hours(1000));
// Compared as one whole string, so a change of order or spacing in the policy the host sends fails
// every header check.
const std::string kCsp =
    "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' blob: data:; style-src 'self' "
    "'unsafe-inline'; script-src 'self'";

// The host's handler chain on a real loopback server, with the host state at hand.
class RoutesTest : public ::testing::Test {
 protected:
  // The state is filled in before the server is built and started, because requests can arrive as
  // soon as serve() runs.
  void SetUp() override {
    app_.relay = "ws://127.0.0.1:1/remote";  // nothing listens there: the proxy answers 502 at once
    app_.key = kKey;
    app_.now = [] { return kNow; };
    // An hour behind the frozen clock, so that a stamp (kNow) and no stamp (kNow - 1h) can be told
    // apart.
    app_.lastUI = kNow - 1h;
    server_ = std::make_unique<http::Server>(routes(app_), serverOptions(app_));
    auto l = http::Listener::open("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error();
    port_ = (*l)->port();
    // The port was read above because this moves the listener into the task. serve() blocks until
    // close(), hence a thread of its own; the lambda is mutable so that it can move the captured
    // listener on.
    done_ = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_->serve(std::move(l)); });
  }
  // close() makes serve() return, and the wait keeps server_ and app_ alive until the serving
  // thread has left them.
  void TearDown() override {
    server_->close();
    done_.wait();
  }

  RawResponse send(const std::string& method, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::optional<std::string> host = {}) {
    // A HEAD reply announces a length but carries no body, so the reader is told not to expect
    // one.
    auto r = testsupport::rawRequest(port_, testsupport::buildRequest(method, target, port_, headers, {}, host),
                                     method == "HEAD");
    EXPECT_TRUE(r) << method << " " << target;
    // A failed exchange yields an empty response, so the caller's own checks fail too instead of
    // dereferencing nothing.
    return r.value_or(RawResponse{});
  }
  RawResponse withKey(const std::string& method, const std::string& target) {
    return send(method, target, {{"X-Local-Key", kKey}});
  }
  MonoClock::time_point lastUI() {
    // Handlers run on the server's threads, so the stamp is read under the same mutex that guards
    // the App's shared fields.
    std::lock_guard l(app_.mu);
    return app_.lastUI;
  }
  std::string hostPort() { return "127.0.0.1:" + std::to_string(port_); }

  // Declared before server_ so that it is destroyed after it: the handlers keep reading this state
  // while the server exists.
  App app_;
  std::unique_ptr<http::Server> server_;
  std::future<std::string> done_;
  int port_ = 0;
};

// Takes the message without its line end; the body on the wire must be the message plus exactly
// one newline.
void expectRefusal(const RawResponse& r, int status, const std::string& message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, message + "\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

void expectSecurityHeaders(const RawResponse& r) {
  // The count catches a header added twice, which comparing one value would miss.
  EXPECT_EQ(r.count("X-Content-Type-Options"), 1);
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.count("Content-Security-Policy"), 1);
  EXPECT_EQ(r.header("Content-Security-Policy"), kCsp);
}

TEST_F(RoutesTest, LoopbackGuardChecksTheHostExactly) {
  struct Case {
    std::string host;
    bool passes;
  };
  const std::string port = std::to_string(port_);
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"localhost:1", true},  // any port
      {"127.0.0.1:", true},   // an empty port still splits
      {"127.0.0.1", false},
      {"localhost", false},
      {"[::1]:" + port, false},
      {"[127.0.0.1]:" + port, true},  // brackets are not part of the host
      {"LOCALHOST:" + port, false},
      {"Localhost:" + port, false},
      {"192.168.1.20:" + port, false},
      {"tessary-desk:" + port, false},
      {"localhost.:" + port, false},
      {"127.0.0.1.evil.example:" + port, false},
      {"127.0.0.2:" + port, false},
      {"", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.host);
    for (const std::string target : {"/", "/index.html", "/local/config"}) {
      auto before = lastUI();
      // The right key goes with every request, so a 403 here can come from the host check alone.
      auto r = send("GET", target, {{"X-Local-Key", kKey}}, c.host);
      if (c.passes) {
        EXPECT_EQ(r.status, 200) << target;
        expectSecurityHeaders(r);
      } else {
        expectRefusal(r, 403, "Acesso local apenas");
        // This refusal is made before the layer that adds the policy header, unlike the key
        // refusal, which does carry it.
        EXPECT_FALSE(r.header("Content-Security-Policy"));
        EXPECT_EQ(lastUI(), before) << "a refused request must not count as activity";
      }
    }
  }
}

// A host listening on another loopback address is called under that address (the launch address names
// it): the guard lets it through beside the two names, and nothing else with it.
TEST(LoopbackGuard, AlsoPassesTheAddressTheHostListensOn) {
  struct Case {
    std::string listenHost, hostHeader;
    bool passes;
  };
  // An empty listenHost must add nothing: ":4000" splits into an empty host, which would equal it
  // in a plain comparison, and still has to be refused.
  const std::vector<Case> cases = {
      {"::1", "[::1]:4000", true},
      {"::1", "127.0.0.1:4000", true},
      {"::1", "localhost:4000", true},
      {"::1", "[::2]:4000", false},
      {"::1", "::1:4000", false},  // an IPv6 address without its brackets does not split
      {"::1", "[::1]", false},
      {"127.0.0.2", "127.0.0.2:4000", true},
      {"127.0.0.2", "127.0.0.3:4000", false},
      {"127.0.0.2", "[::1]:4000", false},
      {"", "[::1]:4000", false},
      {"", ":4000", false},
  };
  for (const auto& c : cases) {
    App a;
    a.listenHost = c.listenHost;
    EXPECT_EQ(isLoopbackHost(a, c.hostHeader), c.passes) << c.listenHost << " / " << c.hostHeader;
  }
}

TEST_F(RoutesTest, GuardUsesTheHostOfAnAbsoluteTarget) {
  // The host in the request line wins over the Host header: here a good target passes with a
  // foreign header, and below a foreign target fails with a good one.
  auto pass = testsupport::rawRequest(
      port_, "GET http://127.0.0.1:" + std::to_string(port_) + "/index.html HTTP/1.1\r\nHost: evil.example:80\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->status, 200);
  auto fail = testsupport::rawRequest(
      port_, "GET http://evil.example:80/index.html HTTP/1.1\r\nHost: " + hostPort() + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->status, 403);
  // HTTP/1.0 without a Host header has no host to pass with.
  auto none = testsupport::rawRequest(port_, "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 403);
}

TEST_F(RoutesTest, LocalKeyGateRefusesEveryNearMiss) {
  std::string changed = kKey;
  // The key ends in 'f', so this makes it '0'; the length stays 48 and only the last comparison
  // can tell.
  changed[47] = changed[47] == '0' ? '1' : '0';
  std::string first = kKey;
  first[0] = 'f';
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Covers a wrong value of the right length, wrong lengths on both sides, wrong case, the right
  // value in the wrong place, and a repeated header whose first value is wrong.
  const std::vector<Case> refused = {
      {"absent", {}},
      {"empty", {{"X-Local-Key", ""}}},
      {"last character changed", {{"X-Local-Key", changed}}},
      {"first character changed", {{"X-Local-Key", first}}},
      {"one more", {{"X-Local-Key", kKey + "0"}}},
      {"one less", {{"X-Local-Key", kKey.substr(0, 47)}}},
      {"upper case", {{"X-Local-Key", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"}}},
      {"another header", {{"X-Local-Token", kKey}}},
      {"as a bearer", {{"Authorization", "Bearer " + kKey}}},
      {"only the second value is right", {{"X-Local-Key", changed}, {"X-Local-Key", kKey}}},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.label);
    // Local endpoints and proxied calls must give the same refusal. /local/exit and the activity
    // stamp have side effects, which the checks after the loop use to show that no handler ran.
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/local/config"}, {"POST", "/local/session"}, {"POST", "/local/ping"},
             {"POST", "/local/exit"}, {"GET", "/api/me"}, {"DELETE", "/api/devices/1"}}) {
      auto r = send(method, target, c.headers);
      expectRefusal(r, 403, "Acesso negado");
      expectSecurityHeaders(r);
    }
  }
  EXPECT_FALSE(app_.quit.raised());
  EXPECT_EQ(lastUI(), kNow - 1h) << "refused requests must not count as activity";

  // Header names match in any case, and the first value counts.
  auto lower = send("GET", "/local/config", {{"x-local-key", kKey}, {"X-Local-Key", changed}});
  EXPECT_EQ(lower.status, 200);
  EXPECT_EQ(lastUI(), kNow);
}

TEST(Authorized, ComparesTheWholeKey) {
  App a;
  a.key = kKey;
  http::Request r;
  EXPECT_FALSE(authorized(a, r));
  r.headers.set("X-Local-Key", kKey);
  EXPECT_TRUE(authorized(a, r));
  // A host state without a key lets nobody in, also not a request without the header.
  a.key.clear();
  EXPECT_FALSE(authorized(a, r));
  // Here the header equals the empty key exactly, so equality alone would let it in; an empty key
  // has to be refused before comparing.
  r.headers.set("X-Local-Key", "");
  EXPECT_FALSE(authorized(a, r));
}

// Only a call that the proxy will forward gets its body read, and only as far as the proxy forwards it; a
// request that will be refused (no key, another host) or a route that ignores its body reads none.
TEST(BodyUse, OnlyForwardedCallsGetTheirBodyRead) {
  App a;
  a.key = kKey;
  struct Case {
    std::string method, path, host, key;
    std::size_t use;
  };
  // A forwarded call gets 65536 bytes whatever its method, even GET. The wrong key of 47 'a' and a
  // 'b' has the full 48 characters, so its content decides. PUT gets 0 because the /api routes do
  // not take that method.
  const std::vector<Case> cases = {
      {"POST", "/api/auth/login", "127.0.0.1:5", kKey, 65536},
      {"GET", "/api/me", "localhost:5", kKey, 65536},
      {"DELETE", "/api/devices/1", "127.0.0.1:5", kKey, 65536},
      {"POST", "/api/auth/login", "127.0.0.1:5", "", 0},
      {"POST", "/api/auth/login", "127.0.0.1:5", std::string(47, 'a') + "b", 0},
      {"POST", "/api/auth/login", "evil.example:5", kKey, 0},
      {"PUT", "/api/devices/1", "127.0.0.1:5", kKey, 0},
      {"POST", "/local/ping", "127.0.0.1:5", kKey, 0},
      {"POST", "/local/session", "127.0.0.1:5", kKey, 0},
      {"POST", "/", "127.0.0.1:5", kKey, 0},
  };
  for (const auto& c : cases) {
    // Only the head is filled in, as the decision is made before any of the body has been read.
    http::Request head;
    head.method = c.method;
    head.path = c.path;
    head.host = c.host;
    // An empty key in the table stands for no header at all, not for a header with an empty value.
    if (!c.key.empty()) head.headers.set("X-Local-Key", c.key);
    EXPECT_EQ(bodyUse(a, head), c.use) << c.method << " " << c.path << " " << c.host << " " << c.key;
  }
}

TEST_F(RoutesTest, LocalEndpointsAnswerByteForByte) {
  auto config = withKey("GET", "/local/config");
  EXPECT_EQ(config.status, 200);
  // Keys come in alphabetical order and a newline ends the body. The version is spelled out, so
  // this literal has to follow the version the host reports.
  EXPECT_EQ(config.body, "{\"relay\":\"ws://127.0.0.1:1/remote\",\"signedIn\":false,\"version\":\"0.8.6\"}\n");
  EXPECT_EQ(config.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(config.header("Cache-Control"), "no-store");
  expectSecurityHeaders(config);

  auto headConfig = withKey("HEAD", "/local/config");
  EXPECT_EQ(headConfig.status, 200);
  EXPECT_EQ(headConfig.header("Content-Length"), std::to_string(config.body.size()));

  // The key is right but no token is set yet, so this 401 comes from the endpoint itself, not from
  // the key gate's 403.
  auto session = withKey("POST", "/local/session");
  expectRefusal(session, 401, "Entre com sua conta.");
  expectSecurityHeaders(session);

  {
    // The block releases the lock before the next request: a handler that needs the mutex would
    // otherwise wait for this thread while this thread waits for its reply.
    std::lock_guard l(app_.mu);
    app_.token = "tok<&>\"en";
  }
  config = withKey("GET", "/local/config");
  EXPECT_EQ(config.body, "{\"relay\":\"ws://127.0.0.1:1/remote\",\"signedIn\":true,\"version\":\"0.8.6\"}\n");
  session = withKey("POST", "/local/session");
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.body, "{\"accessKey\":\"" + std::string(settings::defaultAccessKey) +
                              "\",\"relay\":\"ws://127.0.0.1:1/remote\",\"token\":\"tok\\u003c\\u0026\\u003e\\\"en\"}\n");
  EXPECT_EQ(session.header("Cache-Control"), "no-store");
  expectSecurityHeaders(session);
}

TEST_F(RoutesTest, PingStampsActivityAndExitRaisesQuitOnce) {
  auto before = lastUI();
  // Fetched before the ping, while the stamp is still an hour old and a wrong update would show.
  auto asset = send("GET", "/index.html");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(lastUI(), before) << "assets do not count as activity";

  auto ping = withKey("POST", "/local/ping");
  EXPECT_EQ(ping.status, 204);
  EXPECT_EQ(ping.body, "");
  EXPECT_FALSE(ping.header("Content-Type"));
  expectSecurityHeaders(ping);
  EXPECT_EQ(lastUI(), kNow);

  auto exit1 = withKey("POST", "/local/exit");
  EXPECT_EQ(exit1.status, 204);
  // The deadline comes from the real clock, since the App's own stands still. Waiting, not just
  // looking, allows for quit being raised after the reply has arrived.
  EXPECT_TRUE(app_.quit.waitUntil(MonoClock::now() + 5s));
  // Raising quit does not close this server, so a repeated exit still gets its 204 and leaves quit
  // raised.
  auto exit2 = withKey("POST", "/local/exit");
  EXPECT_EQ(exit2.status, 204);
  EXPECT_TRUE(app_.quit.raised());
}

TEST_F(RoutesTest, RouteTableAnswersMethodsRedirectsAndMisses) {
  struct Case {
    std::string method, target;
    int status;
    std::string header, value;  // one header to check
    std::string body;           // "*" for any
  };
  // GET on /local/ping is a 404, not a 405, because the asset route takes GET for any path and
  // finds no such file; that is also why GET and HEAD appear in the Allow list for PUT there. Path
  // cleaning comes before the method check: PUT /x/../y is redirected to /y, not refused.
  // Redirects keep the query as it was sent, so %2F stays encoded.
  const std::vector<Case> cases = {
      {"POST", "/", 405, "Allow", "GET, HEAD", "Method Not Allowed\n"},
      {"POST", "/index.html", 405, "Allow", "GET, HEAD", "Method Not Allowed\n"},
      {"PUT", "/api/x", 405, "Allow", "DELETE, GET, HEAD, PATCH, POST", "Method Not Allowed\n"},
      {"PUT", "/api", 405, "Allow", "DELETE, GET, HEAD, PATCH, POST", "Method Not Allowed\n"},
      {"PUT", "/local/ping", 405, "Allow", "GET, HEAD, POST", "Method Not Allowed\n"},
      {"DELETE", "/local/config", 405, "Allow", "GET, HEAD", "Method Not Allowed\n"},
      {"GET", "/local/ping", 404, "Content-Type", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/local/session", 404, "Content-Type", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/local/exit", 404, "Content-Type", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/session/", 404, "Content-Type", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/session", 404, "Content-Type", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/nothing-here.js", 404, "Content-Type", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/api", 301, "Location", "/api/", ""},
      {"GET", "/api?x=1&y=%2F", 301, "Location", "/api/?x=1&y=%2F", ""},
      {"POST", "/api", 301, "Location", "/api/", ""},
      {"PATCH", "/api", 301, "Location", "/api/", ""},
      {"DELETE", "/api", 301, "Location", "/api/", ""},
      {"GET", "/a/../index.html?v=2", 301, "Location", "/index.html?v=2", ""},
      {"GET", "//index.html", 301, "Location", "/index.html", ""},
      {"POST", "/local/./ping", 301, "Location", "/local/ping", ""},
      {"PUT", "/x/../y", 301, "Location", "/y", ""},
      // The gate stands before the proxy; with the key, the call reaches it (no relay: its own 502).
      {"GET", "/api/me", 403, "Content-Type", "text/plain; charset=utf-8", "Acesso negado\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Sent without the key on purpose: the 405, 404 and 301 answers are given before the key is
    // looked at, and only the /api/me row reaches the gate.
    auto r = send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header(c.header), c.value);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    expectSecurityHeaders(r);
  }
  auto proxied = withKey("GET", "/api/me?x=1");
  EXPECT_EQ(proxied.status, 502);
  EXPECT_EQ(proxied.header("Content-Type"), "application/json");
  expectSecurityHeaders(proxied);
}

TEST_F(RoutesTest, AssetsAreServedWithTheirTypes) {
  auto root = send("GET", "/");
  auto index = send("GET", "/index.html");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, index.body);
  EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.header("Cache-Control"), "no-store");
  // With no-store there is nothing to revalidate, so neither validator header may appear.
  EXPECT_FALSE(root.header("ETag"));
  EXPECT_FALSE(root.header("Last-Modified"));
  expectSecurityHeaders(root);

  auto head = send("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(root.body.size()));
  EXPECT_EQ(head.body, "");

  // The type of this extension depends on what the machine has registered, so the expectation is
  // taken from the same platform call, with the generic binary type when nothing is registered.
  std::string woff2 = "application/octet-stream";
  for (auto& [ext, type] : platform::registeredContentTypes())
    if (ext == ".woff2") woff2 = type;
  const std::map<std::string, std::string> byExtension = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".png", "image/png"},
      {".txt", "text/plain; charset=utf-8"}, {".woff2", woff2},
  };
  // Walks the whole embedded table, so a newly added asset is covered without touching this test.
  for (std::size_t i = 0; i < assets::kFileCount; ++i) {
    std::string name = assets::kFiles[i].name;
    SCOPED_TRACE(name);
    auto r = send("GET", "/" + name);
    EXPECT_EQ(r.status, 200);
    // Built from pointer and size, because binary assets may hold zero bytes that would cut a C
    // string short.
    EXPECT_EQ(r.body, std::string(reinterpret_cast<const char*>(assets::kFiles[i].data), assets::kFiles[i].size));
    size_t dot = name.rfind('.');
    // The last dot counts, so "a.min.js" is looked up as ".js". A name without a dot or with an
    // extension not in the map has its status and body checked but not its type.
    auto expected = dot == std::string::npos ? byExtension.end() : byExtension.find(name.substr(dot));
    if (expected != byExtension.end()) {
      EXPECT_EQ(r.header("Content-Type"), expected->second);
    }
  }
}

}  // namespace
