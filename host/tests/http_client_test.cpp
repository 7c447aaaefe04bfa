// The process-wide HTTPS client against a scriptable loopback server: what goes on the wire, how replies
// (well-formed and hostile) come back, limits, time limits, cancellation and connection reuse.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "http_calls.h"
#include "platform/platform.h"
#include "sys.h"
#include "upstream.h"

using namespace std::chrono_literals;
using platform::HttpError;
using platform::HttpRequest;
using platform::HttpResult;
using httptest::failure;
using httptest::get;
using testsupport::closedPort;
using testsupport::patternedText;
using testsupport::Upstream;
using testsupport::UpstreamExchange;

namespace {

// Runs platform::httpSend against an Upstream, a loopback server whose script decides the bytes of
// each reply, and checks both ends: the result the caller gets and the requests the server
// recorded. A call yields either a reply or an HttpError, and a reply whose body was cut short
// still counts as a reply, with bodyComplete false. The server is created before the request
// because its port goes into the URL. Tests that must act during a call run it with std::async and
// wait for a sign from the server or the progress callback before they go on.
class HttpClient : public ::testing::Test {
 protected:
  // A proxy from the environment would stand between the client and the loopback server.
  void SetUp() override {
    // Both spellings are cleared because libcurl reads most of these names in lower and upper
    // case. Nothing puts them back, so they stay unset for the rest of the process.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      testsupport::unsetEnv(v);
  }
};

}  // namespace

TEST_F(HttpClient, SendsExactlyTheCallersHeadersAndBody) {
  // Without a script the server answers by itself; the test relies on that answer having status
  // 200.
  Upstream up;
  // Above the sizes at which libcurl would otherwise announce "Expect: 100-continue".
  std::string body = patternedText(2u << 20);
  // The body is 2 MiB, so Content-Length has to arrive as "2097152".
  HttpRequest r;
  r.method = "POST";
  r.url = up.url() + "/remote/api/auth/login";
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}};
  r.body = body;
  r.timeout = 10s;
  auto res = platform::httpSend(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/remote/api/auth/login");
  EXPECT_EQ(q.body, body);
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.header("Authorization"), "Bearer t0k");
  EXPECT_EQ(q.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(q.header("Host"), "127.0.0.1:" + std::to_string(up.port()));
  for (const char* absent : {"Expect", "Accept-Encoding", "Accept", "Transfer-Encoding", "TE"})
    EXPECT_EQ(q.count(absent), 0) << absent;
  // The list above catches only the headers somebody thought of; this loop fails on a name outside
  // the allowed set. The comparison is case-sensitive, and User-Agent may be present but is not
  // required.
  for (auto& [name, value] : q.headers) {
    static const std::vector<std::string> allowed = {"Host", "User-Agent", "Content-Type", "Authorization",
                                                     "Content-Length"};
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << "unexpected " << name;
  }
}

TEST_F(HttpClient, MethodsAndBodies) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> contentLength;  // as received; nullopt = no header
  };
  // The lengths count the bytes of the body: {"a":1} is 7 and {"x":true} is 10. GET, DELETE and
  // HEAD without a body send no Content-Length, whereas POST and PATCH send 0.
  const std::vector<Case> cases = {
      {"GET", std::nullopt, std::nullopt},
      {"DELETE", std::nullopt, std::nullopt},
      {"POST", std::nullopt, "0"},  // a POST without body still says how long it is
      {"PATCH", std::nullopt, "0"},
      {"POST", std::string("{\"a\":1}"), "7"},
      {"PATCH", std::string("{}"), "2"},
      {"DELETE", std::string("{\"x\":true}"), "10"},
      {"GET", std::string("{\"q\":1}"), "7"},
      {"HEAD", std::nullopt, std::nullopt},
  };
  Upstream up([](UpstreamExchange& ex) {
    // A reply to HEAD may announce a length but carries no body. A client that waited for the 5
    // announced bytes would hang until its time limit instead of returning an empty, complete
    // body.
    if (ex.request().method == "HEAD")
      ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n");
    else
      ex.reply(200, "hello", {{"Content-Type", "text/plain"}});
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    HttpRequest r = get(up.url() + "/m");
    r.method = c.method;
    r.body = c.body;
    auto res = platform::httpSend(r);
    ASSERT_TRUE(res) << c.method;
    EXPECT_TRUE(res->bodyComplete) << c.method;
    EXPECT_EQ(res->body, c.method == "HEAD" ? "" : "hello") << c.method;
    // One server serves all cases, so request i belongs to case i; waiting for i + 1 requests
    // makes sure that entry exists before it is read.
    ASSERT_TRUE(up.waitForRequests(i + 1, 5s));
    auto q = up.requests()[i];
    EXPECT_EQ(q.method, c.method);
    EXPECT_EQ(q.body, c.body.value_or(""));
    EXPECT_EQ(q.header("Content-Length"), c.contentLength) << c.method;
    // libcurl's form type must never be slipped in under a body.
    EXPECT_EQ(q.count("Content-Type"), 0) << c.method;
  }
}

TEST_F(HttpClient, ReplyHeadAndBodyAsTheServerSentThem) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string contentType;
    std::string body;
  };
  // The chunks of 5 and 6 bytes join to "hello world", and the Content-Type in the trailer must
  // not replace the one from the head. The gzip bytes are built with an explicit length of 4
  // because the last one is a NUL, which would end a plain literal early.
  const std::vector<Case> cases = {
      {"plain", "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", 201,
       "application/json", "{}"},
      {"first content type wins",
       "HTTP/1.1 200 OK\r\ncontent-type: text/a\r\nContent-Type: text/b\r\nContent-Length: 1\r\n\r\nx", 200,
       "text/a", "x"},
      {"no content type", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnah", 404, "", "nah"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\nContent-Type: trailer/ignored\r\n\r\n",
       200, "text/plain", "hello world"},
      // Compressed bytes pass as they are: nothing is decoded.
      {"encoded body untouched",
       std::string("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n") +
           std::string("\x1f\x8b\x08\x00", 4),
       200, "",
       std::string("\x1f\x8b\x08\x00", 4)},
      {"interim reply skipped",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 500 Internal Server Error\r\n"
       "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"error\":\"x\"}",
       500, "application/json", "{\"error\":\"x\"}"},
  };
  for (auto& c : cases) {
    // Each case gets its own server, which writes the raw text unchanged, so no connection carries
    // over from one case to the next.
    Upstream up([&](UpstreamExchange& ex) { ex.write(c.raw); });
    auto res = platform::httpSend(get(up.url() + "/x"));
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->contentType, c.contentType) << c.name;
    EXPECT_EQ(res->body, c.body) << c.name;
    EXPECT_TRUE(res->bodyComplete) << c.name;
  }
}

// With neither Content-Length nor chunks, the close of the connection is the regular end of the
// body, so it counts as complete. The same close before an announced length is reached does not.
TEST_F(HttpClient, BodyWithoutLengthEndsWithTheConnection) {
  Upstream up([](UpstreamExchange& ex) {
    ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + patternedText(300000));
    ex.closeAfter();
  });
  auto res = platform::httpSend(get(up.url() + "/x"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, patternedText(300000));
  EXPECT_TRUE(res->bodyComplete);
}

TEST_F(HttpClient, BodyIsCutAtMaxBodyWithoutError) {
  const std::size_t limit = 100000;
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    bool complete;
  };
  // With a limit of 100000, bodies of 300000 and 100001 bytes are cut and flagged incomplete,
  // while 100000 and 99999 come back whole. Reaching the limit exactly is not a cut.
  const std::vector<Case> cases = {
      {"longer", limit * 3, false, false},
      {"longer, chunked", limit * 3, true, false},
      {"one byte over", limit + 1, false, false},
      {"exactly the limit", limit, false, true},
      {"shorter", limit - 1, false, true},
  };
  for (auto& c : cases) {
    std::string body = patternedText(c.size);
    Upstream up([&](UpstreamExchange& ex) {
      if (c.chunked) {
        ex.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Chunk sizes are written in hexadecimal: a full piece of 8192 bytes is announced as
        // "2000", and the last 5088 of the 300000 bytes as "13e0".
        for (std::size_t off = 0; off < body.size(); off += 8192) {
          auto piece = body.substr(off, 8192);
          char len[32];
          snprintf(len, sizeof len, "%zx\r\n", piece.size());
          // The client may hang up once it has its 100000 bytes; a failed write then ends the
          // script.
          if (!ex.write(len + piece + "\r\n")) return;
        }
        ex.write("0\r\n\r\n");
      } else {
        ex.reply(200, body);
      }
    });
    HttpRequest r = get(up.url() + "/big");
    r.maxBody = limit;
    auto res = platform::httpSend(r);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->body, body.substr(0, std::min(limit, c.size))) << c.name;
    EXPECT_EQ(res->bodyComplete, c.complete) << c.name;
  }
}

TEST_F(HttpClient, FailuresBeforeTheHead) {
  struct Case {
    const char* name;
    std::function<void(UpstreamExchange&)> script;
    HttpError error;
  };
  // In each case the server accepts the connection but no usable head results, and the caller sees
  // the same error as for a refused connection.
  const std::vector<Case> cases = {
      {"closed without a byte", [](UpstreamExchange& ex) { ex.closeAfter(); }, HttpError::Connect},
      {"closed inside the head",
       [](UpstreamExchange& ex) {
         ex.write("HTTP/1.1 200 OK\r\nContent-Le");
         ex.closeAfter();
       },
       HttpError::Connect},
      {"not HTTP",
       [](UpstreamExchange& ex) {
         ex.write("SSH-2.0-hello\r\n\r\n");
         ex.closeAfter();
       },
       HttpError::Connect},
      {"huge head",
       [](UpstreamExchange& ex) {
         if (!ex.write("HTTP/1.1 200 OK\r\n")) return;
         // Each line is 8012 bytes, so the 1000 lines make a head of about 8 MB. It is valid HTTP,
         // so only a bound on the size of the head can turn it into an error.
         std::string line = "X-Filler: " + std::string(8000, 'f') + "\r\n";
         for (int i = 0; i < 1000; ++i)
           if (!ex.write(line)) return;
         ex.write("Content-Length: 0\r\n\r\n");
       },
       HttpError::Connect},
      {"one endless header line",
       [](UpstreamExchange& ex) {
         if (!ex.write("HTTP/1.1 200 OK\r\nX-Long: ")) return;
         // About 13 MB without a line end: a bound checked only at complete lines would never come
         // into play here.
         std::string chunk(65536, 'z');
         for (int i = 0; i < 200; ++i)
           if (!ex.write(chunk)) return;
       },
       HttpError::Connect},
  };
  for (auto& c : cases) {
    Upstream up(c.script);
    auto res = platform::httpSend(get(up.url() + "/x"));
    // failure() gives nullopt when a reply came back, so an unexpected success fails this
    // comparison too.
    EXPECT_EQ(failure(res), c.error) << c.name;
  }

  // Nothing listens on this port, so the connection itself is refused.
  auto refused = platform::httpSend(get("http://127.0.0.1:" + std::to_string(closedPort()) + "/x"));
  EXPECT_EQ(failure(refused), HttpError::Connect);

  // TLS towards a server that speaks plain HTTP fails in the handshake.
  Upstream plain;
  auto tls = platform::httpSend(get("https://127.0.0.1:" + std::to_string(plain.port()) + "/x"));
  EXPECT_EQ(failure(tls), HttpError::Connect);
}

// Only 7 of the 1000 announced bytes arrive. Once the head is in, a lost connection is no longer
// an HttpError; bodyComplete is what tells the caller.
TEST_F(HttpClient, EarlyCloseAfterTheHeadKeepsWhatArrived) {
  Upstream up([](UpstreamExchange& ex) {
    ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\npartial");
    ex.closeAfter();
  });
  auto res = platform::httpSend(get(up.url() + "/x"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->contentType, "text/plain");
  EXPECT_EQ(res->body, "partial");
  EXPECT_FALSE(res->bodyComplete);
}

TEST_F(HttpClient, RequestsThatCannotBeBuilt) {
  Upstream up;
  // The last two URLs point at the running server, so a request that slipped through would be
  // recorded there. Unescaped, the space would split the request line and the CR LF would add a
  // header.
  const std::vector<std::string> urls = {"", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd",
                                         "http://127.0.0.1:" + std::to_string(up.port()) + "/a b",
                                         "http://127.0.0.1:" + std::to_string(up.port()) + "/a\r\nX: y"};
  for (auto& u : urls) EXPECT_EQ(failure(platform::httpSend(get(u))), HttpError::BadUrl) << u;

  // A header whose value would end its line and start another.
  for (const std::string& bad :
       std::vector<std::string>{"Bearer a\r\nX-Injected: 1", "Bearer a\nb", std::string("a\0b", 3)}) {
    HttpRequest r = get(up.url() + "/x");
    r.headers = {{"Authorization", bad}};
    EXPECT_EQ(failure(platform::httpSend(r)), HttpError::BadUrl);
  }
  // A header name is a single token in HTTP and may not contain a space.
  HttpRequest badName = get(up.url() + "/x");
  badName.headers = {{"Bad Name", "v"}};
  EXPECT_EQ(failure(platform::httpSend(badName)), HttpError::BadUrl);
  // Every request above has to be turned down before anything is sent.
  EXPECT_TRUE(up.requests().empty());
}

TEST_F(HttpClient, TimeLimitCoversTheWholeExchange) {
  // Nothing at all within the limit.
  {
    Upstream up([](UpstreamExchange& ex) { ex.sleep(10s); });
    HttpRequest r = get(up.url() + "/slow");
    // Replaces the 10 s that get() sets, so the silent server outlasts the limit by far.
    r.timeout = 300ms;
    auto res = platform::httpSend(r);
    EXPECT_EQ(failure(res), HttpError::Timeout);
  }
  // The head in time, then a body that trickles past the limit: what arrived is kept.
  {
    Upstream up([](UpstreamExchange& ex) {
      ex.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n");
      // The full body would take about 5 s at 50 ms a byte, so the 600 ms limit falls after
      // roughly a dozen bytes. The checks accept 1 to 99, since the exact count depends on how
      // busy the machine is.
      for (int i = 0; i < 100; ++i) {
        if (!ex.write("b") || !ex.sleep(50ms)) return;
      }
    });
    HttpRequest r = get(up.url() + "/trickle");
    r.timeout = 600ms;
    auto res = platform::httpSend(r);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->bodyComplete);
    EXPECT_GT(res->body.size(), 0u);
    EXPECT_LT(res->body.size(), 100u);
    EXPECT_EQ(res->body, std::string(res->body.size(), 'b'));
  }
  // A slow reply that finishes inside the limit is whole.
  {
    Upstream up([](UpstreamExchange& ex) {
      ex.sleep(300ms);
      ex.reply(200, "late");
    });
    HttpRequest r = get(up.url() + "/late");
    r.timeout = 5s;
    auto res = platform::httpSend(r);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "late");
    EXPECT_TRUE(res->bodyComplete);
  }
}

TEST_F(HttpClient, CancelAbandonsTheCallAndItsConnection) {
  // The server never replies, and both sides allow 30 s, so an end within 3 s can only come from
  // the cancellation.
  Upstream up([](UpstreamExchange& ex) { ex.waitForPeerClose(30s); });
  HttpRequest r = get(up.url() + "/hang");
  r.timeout = 30s;
  r.cancel = std::make_shared<Cancel>();
  // httpSend blocks, hence the second thread. The lambda holds r by reference; that works because
  // the future is declared after r, and its destructor waits for the call to end.
  auto call = std::async(std::launch::async, [&] { return platform::httpSend(r); });
  // Makes sure the call is in flight; cancelling earlier would test the case of a call that never
  // starts.
  ASSERT_TRUE(up.waitForRequests(1, 5s));
  r.cancel->cancel();
  // Ends long before its own 30 s limit, and the server sees the connection go.
  ASSERT_EQ(call.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(failure(call.get()), HttpError::Cancelled);
  EXPECT_TRUE(up.waitForClosedByPeer(1, 3s));
}

TEST_F(HttpClient, CancelAfterTheHeadKeepsThePartialBody) {
  Upstream up([&](UpstreamExchange& ex) {
    ex.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
    ex.waitForPeerClose(30s);
  });
  std::promise<void> firstBytes;
  auto arrived = firstBytes.get_future();
  HttpRequest r = get(up.url() + "/hang");
  r.timeout = 30s;
  r.cancel = std::make_shared<Cancel>();
  // Signals once the 5 bytes of "first" are in. The flag keeps set_value to a single call, since a
  // second one would throw, and the lambda is mutable because it owns that flag.
  r.onProgress = [&, told = false](std::size_t n) mutable {
    if (n >= 5 && !told) {
      told = true;
      firstBytes.set_value();
    }
  };
  auto call = std::async(std::launch::async, [&] { return platform::httpSend(r); });
  // Waiting for the request alone would not do: a cancel before the head arrives ends in
  // HttpError::Cancelled instead of a partial reply.
  ASSERT_EQ(arrived.wait_for(10s), std::future_status::ready) << "the head and the first bytes never arrived";
  r.cancel->cancel();
  ASSERT_EQ(call.wait_for(3s), std::future_status::ready);
  auto res = call.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "first");
  EXPECT_FALSE(res->bodyComplete);
}

TEST_F(HttpClient, AlreadyCancelledCallsSendNothing) {
  Upstream up;
  HttpRequest r = get(up.url() + "/x");
  r.cancel = std::make_shared<Cancel>();
  r.cancel->cancel();
  EXPECT_EQ(failure(platform::httpSend(r)), HttpError::Cancelled);
  // Gives a stray request 200 ms to show up; an immediate look could miss one still on its way.
  EXPECT_FALSE(up.waitForRequests(1, 200ms));
}

TEST_F(HttpClient, SequentialCallsReuseOneConnection) {
  Upstream up;
  for (int i = 0; i < 3; ++i) {
    auto res = platform::httpSend(get(up.url() + "/n" + std::to_string(i)));
    ASSERT_TRUE(res);
  }
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Equal connection numbers and a single accepted connection show the reuse from both sides. Each
  // call has read its reply to the end before the next begins, which leaves the connection free.
  EXPECT_EQ(reqs[0].connection, reqs[1].connection);
  EXPECT_EQ(reqs[1].connection, reqs[2].connection);
  EXPECT_EQ(up.accepted(), 1);
}

TEST_F(HttpClient, CallsFromManyThreadsRunAtTheSameTime) {
  constexpr int n = 6;
  // Each reply waits until all n requests are in: a client that ran calls one after another would never
  // get there, and every call would end at its time limit instead.
  Upstream* self = nullptr;
  Upstream up([&](UpstreamExchange& ex) {
    if (!self->waitForRequests(n, 5s)) return;
    ex.reply(200, ex.request().target);
  });
  self = &up;
  std::vector<std::future<HttpResult>> calls;
  for (int i = 0; i < n; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      // i is captured by value because the loop goes on changing it while the threads run.
      HttpRequest r = get(up.url() + "/c" + std::to_string(i));
      r.timeout = 8s;
      return platform::httpSend(r);
    }));
  for (int i = 0; i < n; ++i) {
    auto res = calls[i].get();
    ASSERT_TRUE(res) << i;
    // The server echoes the path, so replies mixed up between concurrent calls would show here.
    EXPECT_EQ(res->body, "/c" + std::to_string(i));
  }
}

TEST_F(HttpClient, RedirectsFollowedOnlyWhenAsked) {
  Upstream up([](UpstreamExchange& ex) {
    if (ex.request().target == "/old")
      ex.reply(302, "moved", {{"Location", "/new"}, {"Content-Type", "text/plain"}});
    else
      ex.reply(200, "here", {{"Content-Type", "text/html"}});
  });
  // Redirects are off unless requested, so the 302 comes back as an ordinary reply with its own
  // body and type.
  auto plain = platform::httpSend(get(up.url() + "/old"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->body, "moved");
  EXPECT_EQ(plain->contentType, "text/plain");

  HttpRequest r = get(up.url() + "/old");
  r.followRedirects = true;
  auto followed = platform::httpSend(r);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
  // Status, body and type must all come from the last reply. The first content type wins only
  // within one head; a type kept from the 302 would give text/plain here.
  EXPECT_EQ(followed->contentType, "text/html");
}
