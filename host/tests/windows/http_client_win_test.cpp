// The WinHTTP client where it differs from the shared client tests, or where Wine shows only part of the
// behaviour: the headers WinHTTP adds, interim replies, failures before the head, and cancellation.
#include <gtest/gtest.h>

#include <future>

#include "http_calls.h"
#include "platform/platform.h"
#include "upstream.h"

using namespace std::chrono_literals;
using platform::HttpError;
using platform::HttpRequest;
using platform::HttpResult;
using httptest::failure;
using httptest::get;
using testsupport::Upstream;
using testsupport::UpstreamExchange;

TEST(WinHttpClient, OnTheWireTheCallersHeadersAndWinHttpsFew) {
  Upstream up;
  HttpRequest r = get(up.url() + "/remote/api/auth/login");
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}};
  r.body = std::string(300000, 'b');
  auto res = platform::httpSend(r);
  ASSERT_TRUE(res);
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto& q = reqs[0];
  EXPECT_EQ(q.target, "/remote/api/auth/login");
  EXPECT_EQ(q.body, *r.body);
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.header("Authorization"), "Bearer t0k");
  EXPECT_EQ(q.header("Content-Length"), "300000");
  EXPECT_EQ(q.header("Host"), "127.0.0.1:" + std::to_string(up.port()));
  EXPECT_EQ(q.header("User-Agent").value_or("").rfind("tessary-tech/", 0), 0u);
  // WinHTTP declares the keep-alive that HTTP/1.1 implies; nothing else of its own goes out (no cookies,
  // no Accept, no compression).
  for (auto& [name, value] : q.headers) {
    static const std::vector<std::string> allowed = {"Host", "User-Agent", "Content-Type", "Authorization",
                                                     "Content-Length", "Connection"};
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << "unexpected " << name;
    if (name == "Connection") {
      EXPECT_EQ(value, "Keep-Alive");
    }
  }
}

TEST(WinHttpClient, NoCookieStoreBetweenCalls) {
  Upstream up([](UpstreamExchange& ex) {
    ex.reply(200, "{}", {{"Content-Type", "application/json"}, {"Set-Cookie", "sid=relay-session; Path=/"}});
  });
  ASSERT_TRUE(platform::httpSend(get(up.url() + "/a")));
  ASSERT_TRUE(platform::httpSend(get(up.url() + "/b")));
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].count("Cookie"), 0);
}

TEST(WinHttpClient, AnInterimReplyIsNeverPassedOnAsTheAnswer) {
  // Passing a 103 on would leave the page waiting for a final reply that never comes. WinHTTP on Windows
  // reads on to the real reply; Wine's cannot, and then the call fails instead.
  Upstream up([](UpstreamExchange& ex) {
    ex.write("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 500 Internal Server Error\r\n"
             "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"error\":\"x\"}");
  });
  auto res = platform::httpSend(get(up.url() + "/x"));
  if (res) {
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "{\"error\":\"x\"}");
  } else {
    EXPECT_EQ(res.error(), HttpError::Connect);
  }
}

TEST(WinHttpClient, FailuresBeforeTheHead) {
  struct Case {
    const char* name;
    std::function<void(UpstreamExchange&)> script;
  };
  const std::vector<Case> cases = {
      {"closed without a byte", [](UpstreamExchange& ex) { ex.closeAfter(); }},
      {"not HTTP",
       [](UpstreamExchange& ex) {
         ex.write("SSH-2.0-hello\r\n\r\n");
         ex.closeAfter();
       }},
  };
  for (auto& c : cases) {
    Upstream up(c.script);
    auto res = platform::httpSend(get(up.url() + "/x"));
    EXPECT_EQ(failure(res), HttpError::Connect) << c.name;
  }
  int port;
  {
    Upstream gone;
    port = gone.port();
  }
  EXPECT_EQ(failure(platform::httpSend(get("http://127.0.0.1:" + std::to_string(port) + "/x"))), HttpError::Connect);
  Upstream plain;
  EXPECT_EQ(failure(platform::httpSend(get("https://127.0.0.1:" + std::to_string(plain.port()) + "/x"))),
            HttpError::Connect);
}

TEST(WinHttpClient, CancelEndsTheCallAtOnce) {
  // The call returns as soon as it is cancelled. (Windows also drops the connection at once; Wine keeps
  // it until its worker's receive gives up, so that part is not checked here.)
  Upstream up([](UpstreamExchange& ex) { ex.sleep(20s); });
  HttpRequest r = get(up.url() + "/hang");
  r.timeout = 30s;
  r.cancel = std::make_shared<Cancel>();
  auto call = std::async(std::launch::async, [&] { return platform::httpSend(r); });
  ASSERT_TRUE(up.waitForRequests(1, 5s));
  r.cancel->cancel();
  ASSERT_EQ(call.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(failure(call.get()), HttpError::Cancelled);
}
