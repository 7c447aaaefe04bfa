#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/error.hpp>

#include "http/accept_error.h"
#include "rawhttp.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawConnection;

// A server on a free loopback port, served on a thread of its own for the test's duration.
class TestServer {
 public:
  explicit TestServer(http::Handler h, http::Server::Options o = {}) : server_(std::move(h), o) {
    auto l = http::Listener::open("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error());
    port_ = (*l)->port();
    done_ = std::async(std::launch::async, [this, l = std::move(*l)]() mutable { return server_.serve(std::move(l)); }).share();
  }
  ~TestServer() {
    server_.close();
    done_.wait();
  }
  int port() const { return port_; }
  http::Server& server() { return server_; }
  // What serve() returned; waits for it.
  std::string served() { return done_.get(); }
  bool servedWithin(std::chrono::milliseconds t) { return done_.wait_for(t) == std::future_status::ready; }

 private:
  http::Server server_;
  int port_ = 0;
  std::shared_future<std::string> done_;
};

// A flag that tests and handlers can wait on.
class Latch {
 public:
  void set() {
    std::lock_guard l(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds t) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Waits on the request's cancel, at most `limit`; true when it was raised.
bool waitForCancel(const http::Request& r, std::chrono::milliseconds limit) {
  auto latch = std::make_shared<Latch>();
  CancelSubscription sub(r.cancel, [latch] { latch->set(); });
  return latch->wait(limit);
}

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

http::Handler echo() {
  return [](const http::Request& r, http::Response& w) {
    w.headers.set("Content-Type", "text/plain");
    w.body = r.method + " " + r.path + " ?" + r.query + " host=" + r.host;
  };
}

TEST(Server, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  TestServer s(echo());
  RawConnection c(s.port());
  ASSERT_TRUE(c.send(get("/a")));
  auto r1 = c.read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "GET /a ? host=127.0.0.1");
  EXPECT_FALSE(r1->header("Connection"));
  // Two more at once on the same connection; the answers come back in order.
  ASSERT_TRUE(c.send(get("/b?x=1") + get("/c%20d")));
  auto r2 = c.read();
  auto r3 = c.read();
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(r2->body, "GET /b ?x=1 host=127.0.0.1");
  EXPECT_EQ(r3->body, "GET /c d ? host=127.0.0.1");
  // Connection: close is honoured and announced.
  ASSERT_TRUE(c.send(get("/e", "Connection: close\r\n")));
  auto r4 = c.read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer(5s));
}

// The same two requests, the first with a chunked body, cut in two at every byte and each cut on a
// connection of its own: whatever the first read holds, the server parses the same requests. (Loopback
// delivers each piece on its own when the server is quick; when it is not, the pieces simply arrive
// together, which must work all the same.)
TEST(Server, ParsesTheSameBytesCutAtEveryBoundary) {
  TestServer s([](const http::Request& r, http::Response& w) {
    w.body = r.method + " " + r.path + " ?" + r.query + " host=" + r.host + " body=" + r.body;
  });
  const std::string bytes =
      "POST /a%20b?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n"
      "GET /next HTTP/1.1\r\nHost: localhost:1\r\nConnection: close\r\n\r\n";
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(bytes.substr(0, cut)));
    ASSERT_TRUE(c.send(bytes.substr(cut)));
    auto first = c.read(false, 10s);
    auto second = c.read(false, 10s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "POST /a b ?x=1 host=127.0.0.1 body=hello world");
    EXPECT_EQ(second->body, "GET /next ? host=localhost:1 body=");
    EXPECT_TRUE(c.closedByPeer(10s));
  }
}

TEST(Server, Http10ClosesUnlessAskedToKeepAlive) {
  TestServer s(echo());
  RawConnection c(s.port());
  ASSERT_TRUE(c.send("GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "keep-alive");
  ASSERT_TRUE(c.send("GET /y HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /y ? host=127.0.0.1");
  EXPECT_TRUE(c.closedByPeer(5s));
}

TEST(Server, AbsoluteFormTargetGivesHostAndPath) {
  TestServer s(echo());
  auto r = testsupport::rawRequest(
      s.port(), "GET http://user@127.0.0.1:5/p/%41?q=1 HTTP/1.1\r\nHost: elsewhere:1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /p/A ?q=1 host=127.0.0.1:5");
  r = testsupport::rawRequest(s.port(), "GET HTTP://localhost:7 HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET  ? host=localhost:7");
}

TEST(Server, MalformedRequestsGetA400AndTheConnectionCloses) {
  std::atomic<int> handled{0};
  TestServer s([&](const http::Request&, http::Response& w) {
    ++handled;
    w.body = "ok";
  });
  std::vector<std::string> bad = {
      "GARBAGE\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /a% HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /x HTTP/9\r\nHost: 127.0.0.1\r\n\r\n",
      "GET x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil:1\r\n\r\n",
      "GET /x HTTP/1.1\r\nBad Header: 1\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  // A body whose codings do not end in chunked (once) cannot be framed: were it read as no body, what
  // follows would be taken for a request of its own.
  for (std::string codings : {"gzip", "chunked, gzip", "xchunked", "chunked, chunked", "chunked;ext=1", "",
                              "gzip\r\nTransfer-Encoding: identity"})
    bad.push_back("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + codings +
                  "\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  bad.push_back("POST /x HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  for (auto& req : bad) {
    SCOPED_TRACE(req);
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(req));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer(5s));
  }
  EXPECT_EQ(handled.load(), 0);
  // And it still serves.
  auto ok = testsupport::rawRequest(s.port(), get("/", "Connection: close\r\n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
}

TEST(Server, OversizedHeaderGets431) {
  http::Server::Options o;
  o.headerLimit = 8 * 1024;
  TestServer s(echo(), o);
  RawConnection c(s.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(16 * 1024, 'a') + "\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(c.closedByPeer(5s));
  // Just under the limit passes.
  auto fits = testsupport::rawRequest(s.port(), get("/", "X-Big: " + std::string(7 * 1024, 'a') + "\r\n"));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
}

TEST(Server, SlowHeaderIsDroppedWithoutHoldingUpOthers) {
  http::Server::Options o;
  o.headerTimeout = 1500ms;
  TestServer s(echo(), o);
  RawConnection silent(s.port());
  RawConnection slow(s.port());
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
  // Others are served at once while those two dawdle.
  auto r = testsupport::rawRequest(s.port(), get("/other", "Connection: close\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /other ? host=127.0.0.1");
  // Trickling bytes does not extend the time allowed for the header.
  bool dropped = false;
  for (int i = 0; i < 60 && !dropped; ++i) {
    if (!slow.send("X")) break;
    dropped = slow.closedByPeer(100ms);
  }
  EXPECT_TRUE(dropped || slow.closedByPeer(5s));
  EXPECT_TRUE(silent.closedByPeer(5s));
}

// The header time applies to every request of a kept-alive connection, not to the first alone: the next
// request's header, trickled in, is dropped within the header time of its first byte, whether that byte
// came after the reply or together with the request before it. The other deadlines are long here, so
// only the header time can end the connection.
TEST(Server, HeaderDeadlineAppliesToEveryRequestOfAConnection) {
  http::Server::Options o;
  o.headerTimeout = 1500ms;
  o.idleTimeout = 60s;
  o.writeTimeout = 60s;
  TestServer s(echo(), o);
  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "the next request's first bytes came with the first request" : "after the reply");
    RawConnection c(s.port());
    const std::string next = "GET /b HTTP/1.1\r\nX-A: ";
    ASSERT_TRUE(c.send(get("/a") + (together ? next : "")));
    auto first = c.read(false, 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "GET /a ? host=127.0.0.1");
    if (!together) {
      ASSERT_TRUE(c.send(next));
    }
    bool dropped = false;
    for (int i = 0; i < 60 && !dropped; ++i) {
      if (!c.send("x")) break;
      dropped = c.closedByPeer(100ms);
    }
    EXPECT_TRUE(dropped || c.closedByPeer(10s));
  }
}

// Each wait has its own deadline; the header time is long here, so only the one under test can end the
// connection.
TEST(Server, IdleBodyAndWriteDeadlinesDropTheConnection) {
  http::Server::Options o;
  o.headerTimeout = 60s;
  o.idleTimeout = 300ms;
  o.bodyTimeout = 300ms;
  o.writeTimeout = 300ms;
  std::atomic<int> handled{0};
  Latch written;
  TestServer s(
      [&](const http::Request& r, http::Response& w) {
        ++handled;
        if (r.path == "/big") {
          w.body.assign(32u << 20, 'x');
          w.onSent = [&] { written.set(); };
        }
      },
      o);

  // Kept alive after a reply, then silent.
  RawConnection idle(s.port());
  ASSERT_TRUE(idle.send(get("/1")));
  ASSERT_TRUE(idle.read());
  EXPECT_TRUE(idle.closedByPeer(10s));

  // A body that stops coming, though bytes trickle in: the time runs from the end of the header.
  RawConnection stalled(s.port());
  ASSERT_TRUE(stalled.send("POST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n0123456789"));
  bool dropped = false;
  for (int i = 0; i < 200 && !dropped; ++i) {
    if (!stalled.send("x")) break;
    dropped = stalled.closedByPeer(50ms);
  }
  EXPECT_TRUE(dropped || stalled.closedByPeer(10s));

  // A reply that the client does not take: the write is given up (its onSent runs) while nothing is read.
  RawConnection reader(s.port());
  ASSERT_TRUE(reader.send(get("/big")));
  EXPECT_TRUE(written.wait(20s));
  EXPECT_TRUE(reader.closedByPeer(20s));
  EXPECT_EQ(handled.load(), 2);
}

// A connection that comes while the server is full takes the place of one that is only waiting: idle ones
// first, the longest idle of them first, then the one that began its request the longest ago; never one
// whose handler runs.
TEST(Server, FullServerDropsTheConnectionThatWaitsLongest) {
  http::Server::Options o;
  o.maxConnections = 3;
  o.headerTimeout = 60s;
  Latch release;
  std::atomic<int> running{0};
  TestServer s(
      [&](const http::Request& r, http::Response& w) {
        if (r.path == "/slow") {
          ++running;
          release.wait(20s);
        }
        w.body = r.path;
      },
      o);
  auto served = [](RawConnection& c, const std::string& path) {
    if (!c.send(get(path))) return false;
    auto r = c.read(false, 10s);
    return r && r->body == path;
  };

  RawConnection reading(s.port());  // oldest, but in the middle of its header
  ASSERT_TRUE(reading.send("GET /reading HTTP/1.1\r\n"));
  RawConnection idleOld(s.port()), idleNew(s.port());
  ASSERT_TRUE(served(idleOld, "/a"));
  ASSERT_TRUE(served(idleNew, "/b"));
  RawConnection third(s.port());
  ASSERT_TRUE(served(third, "/c"));
  EXPECT_TRUE(idleOld.closedByPeer(10s)) << "the longest idle connection made room";
  ASSERT_TRUE(served(idleNew, "/b2")) << "the other idle one stays";
  // Now nothing is idle but `third`, and `idleNew` just finished a request: the next one goes idle too.
  RawConnection fourth(s.port());
  ASSERT_TRUE(served(fourth, "/d"));
  EXPECT_TRUE(third.closedByPeer(10s));
  ASSERT_TRUE(reading.send("Host: 127.0.0.1\r\n\r\n"));
  auto r = reading.read(false, 10s);
  ASSERT_TRUE(r) << "a connection in the middle of its request outlasts idle ones";
  EXPECT_EQ(r->body, "/reading");

  // No idle connection left: the one that began its request first goes.
  RawConnection partA(s.port()), partB(s.port()), partC(s.port());
  ASSERT_TRUE(partA.send("GET /pa HTTP/1.1\r\n"));
  ASSERT_TRUE(partB.send("GET /pb HTTP/1.1\r\n"));
  ASSERT_TRUE(partC.send("GET /pc HTTP/1.1\r\n"));
  // partA, partB and partC made room for themselves; each is now reading, partA first.
  RawConnection late(s.port());
  ASSERT_TRUE(served(late, "/late"));
  EXPECT_TRUE(partA.closedByPeer(10s));
  ASSERT_TRUE(partB.send("Host: 127.0.0.1\r\n\r\n"));
  r = partB.read(false, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/pb");
}

// A known client's connection, idle the longest, outlasts those of clients the server does not know.
TEST(Server, FullServerKeepsTheConnectionsOfKnownClients) {
  http::Server::Options o;
  o.maxConnections = 2;
  o.headerTimeout = 60s;
  o.known = [](const http::Request& head) { return head.headers.get("X-Known").has_value(); };
  TestServer s(echo(), o);
  RawConnection known(s.port());
  ASSERT_TRUE(known.send(get("/k", "X-Known: 1\r\n")));
  ASSERT_TRUE(known.read(false, 10s));
  RawConnection stranger(s.port());
  ASSERT_TRUE(stranger.send(get("/s")));
  ASSERT_TRUE(stranger.read(false, 10s));
  RawConnection newcomer(s.port());
  ASSERT_TRUE(newcomer.send(get("/n")));
  ASSERT_TRUE(newcomer.read(false, 10s));
  EXPECT_TRUE(stranger.closedByPeer(10s));
  ASSERT_TRUE(known.send(get("/k2")));
  auto r = known.read(false, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /k2 ? host=127.0.0.1");
}

TEST(Server, FullServerWithEveryHandlerBusyTurnsANewConnectionAway) {
  http::Server::Options o;
  o.maxConnections = 2;
  Latch release;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  TestServer s(
      [&](const http::Request& r, http::Response& w) {
        {
          std::lock_guard l(mu);
          ++running;
        }
        cv.notify_all();
        release.wait(20s);
        w.body = r.path;
      },
      o);
  RawConnection a(s.port()), b(s.port());
  ASSERT_TRUE(a.send(get("/a")));
  ASSERT_TRUE(b.send(get("/b")));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return running == 2; }));
  }
  RawConnection extra(s.port());
  EXPECT_TRUE(extra.closedByPeer(10s));
  release.set();
  for (auto* c : {&a, &b}) {
    auto r = c->read(false, 10s);
    ASSERT_TRUE(r);
  }
}

TEST(Server, SlowHandlerDoesNotBlockOtherRequests) {
  Latch release;
  TestServer s([&](const http::Request& r, http::Response& w) {
    if (r.path == "/slow") release.wait(20s);
    w.body = r.path;
  });
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawConnection>(s.port()));
    ASSERT_TRUE(slow.back()->send(get("/slow")));
  }
  for (int i = 0; i < 8; ++i) {
    auto r = testsupport::rawRequest(s.port(), get("/fast", "Connection: close\r\n"), false, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/fast");
  }
  release.set();
  for (auto& c : slow) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/slow");
  }
}

// Handlers beyond the bound are not started on a thread of their own: the request gets a plain-text 503 at
// once and its connection is closed; once a task is free again, requests are served as before.
TEST(Server, RequestsBeyondTheTaskBoundGet503) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  Latch release;
  http::Server::Options o;
  o.maxTasks = 2;
  TestServer s(
      [&](const http::Request& r, http::Response& w) {
        if (r.path == "/slow") {
          {
            std::lock_guard l(mu);
            ++running;
          }
          cv.notify_all();
          release.wait(20s);
        }
        w.body = r.path;
      },
      o);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<RawConnection>(s.port()));
    ASSERT_TRUE(slow.back()->send(get("/slow")));
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return running == 2; }));
  }
  RawConnection extra(s.port());
  ASSERT_TRUE(extra.send(get("/fast")));
  auto refused = extra.read(false, 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "503 Service Unavailable\n");
  EXPECT_EQ(refused->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused->header("Connection"), "close");
  EXPECT_TRUE(extra.closedByPeer(10s));

  release.set();
  for (auto& c : slow) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/slow");
  }
  auto after = testsupport::rawRequest(s.port(), get("/fast", "Connection: close\r\n"), false, 10s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "/fast");
}

// Requests that wait on a peer have a budget of tasks of their own: with it used up, only they are turned
// away; with the ordinary budget used up, they are still served.
TEST(Server, RequestsThatWaitOnAPeerHaveABudgetOfTheirOwn) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  Latch releasePeers, releasePages;
  http::Server::Options o;
  o.maxTasks = 2;
  o.maxPeerTasks = 2;
  o.waitsOnPeer = [](const http::Request& head) { return head.path.starts_with("/peer/"); };
  TestServer s(
      [&](const http::Request& r, http::Response& w) {
        if (r.query == "hang") {
          {
            std::lock_guard l(mu);
            ++running;
          }
          cv.notify_all();
          (r.path.starts_with("/peer/") ? releasePeers : releasePages).wait(20s);
        }
        w.body = r.path;
      },
      o);
  auto status = [&](const std::string& target) {
    auto r = testsupport::rawRequest(s.port(), get(target, "Connection: close\r\n"), false, 10s);
    return r ? r->status : 0;
  };
  // Two requests that hang until released; true once both run.
  auto hangTwo = [&](const std::string& prefix, std::vector<std::unique_ptr<RawConnection>>& into) {
    int before;
    {
      std::lock_guard l(mu);
      before = running;
    }
    for (const char* name : {"a", "b"}) {
      into.push_back(std::make_unique<RawConnection>(s.port()));
      if (!into.back()->send(get(prefix + name + "?hang"))) return false;
    }
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return running == before + 2; });
  };
  auto answered = [](std::vector<std::unique_ptr<RawConnection>>& conns) {
    for (auto& c : conns) {
      auto r = c->read();
      if (!r || r->status != 200) return false;
    }
    return true;
  };

  std::vector<std::unique_ptr<RawConnection>> peers, pages;
  ASSERT_TRUE(hangTwo("/peer/", peers));
  EXPECT_EQ(status("/peer/c"), 503);
  EXPECT_EQ(status("/page"), 200);
  releasePeers.set();
  EXPECT_TRUE(answered(peers));

  ASSERT_TRUE(hangTwo("/page/", pages));
  EXPECT_EQ(status("/page"), 503);
  EXPECT_EQ(status("/peer/c"), 200);
  releasePages.set();
  EXPECT_TRUE(answered(pages));
}

TEST(Server, ClientGoingAwayRaisesCancel) {
  Latch cancelled, started;
  TestServer s([&](const http::Request& r, http::Response& w) {
    started.set();
    if (waitForCancel(r, 20s)) cancelled.set();
    w.body = "late";
  });
  {
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(get("/wait")));
    ASSERT_TRUE(started.wait(10s));
  }
  EXPECT_TRUE(cancelled.wait(10s));
}

TEST(Server, PipelinedRequestDoesNotCancelTheOneInFlight) {
  std::atomic<int> cancels{0};
  Latch started;
  TestServer s([&](const http::Request& r, http::Response& w) {
    if (r.path == "/first") {
      started.set();
      // A cancel raised by the pipelined request would come while this waits.
      if (waitForCancel(r, 500ms)) ++cancels;
    }
    w.body = r.path;
  });
  RawConnection c(s.port());
  ASSERT_TRUE(c.send(get("/first")));
  ASSERT_TRUE(started.wait(10s));  // the first handler is running when the second request arrives
  ASSERT_TRUE(c.send(get("/second")));
  auto r1 = c.read();
  auto r2 = c.read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "/first");
  EXPECT_EQ(r2->body, "/second");
  EXPECT_EQ(cancels.load(), 0);
}

TEST(Server, CloseDropsEveryConnectionAndCancelsRequestsInFlight) {
  Latch started, cancelled;
  TestServer s([&](const http::Request& r, http::Response& w) {
    if (r.path == "/wait") {
      started.set();
      if (waitForCancel(r, 20s)) cancelled.set();
    }
    w.body = "x";
  });
  RawConnection idle(s.port());
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.read());
  RawConnection busy(s.port());
  ASSERT_TRUE(busy.send(get("/wait")));
  ASSERT_TRUE(started.wait(10s));

  s.server().close();
  EXPECT_TRUE(cancelled.wait(10s));
  EXPECT_TRUE(idle.closedByPeer(5s));
  EXPECT_TRUE(busy.closedByPeer(5s));
  ASSERT_TRUE(s.servedWithin(10s));
  EXPECT_EQ(s.served(), "");
  RawConnection after(s.port());
  EXPECT_FALSE(after.connected());
  s.server().close();  // a second close changes nothing
}

TEST(Server, CloseBeforeServeEndsServeAtOnce) {
  http::Server server(echo(), {});
  server.close();
  auto l = http::Listener::open("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(server.serve(std::move(*l)), "");
}

// The route decides how much of a body it can use; the server reads that much and no more. A longer body
// is not waited for: the handler gets what was read, and the connection, whose input is now out of step,
// closes after the reply.
TEST(Server, ReadsNoMoreOfABodyThanItsRouteCanUse) {
  http::Server::Options o;
  o.bodyTimeout = 60s;  // a server that waited for the rest of a body would not answer in these tests
  o.bodyLimit = [](const http::Request& head) -> std::size_t {
    if (head.path == "/none") return 0;
    if (head.path == "/small") return 8;
    return 1024;
  };
  TestServer s([](const http::Request& r, http::Response& w) {
    w.body = r.path + " " + r.body + (r.bodyTruncated ? " (cut)" : "");
  }, o);
  struct Case {
    const char* name;
    std::string request;
    std::string body;
    bool keptAlive;
  };
  const std::string post = "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::vector<Case> cases = {
      {"a body that fits", post + "Content-Length: 5\r\n\r\nhello", "/small hello", true},
      {"exactly the limit", post + "Content-Length: 8\r\n\r\n12345678", "/small 12345678", true},
      {"a declared mebibyte of which the limit has come", post + "Content-Length: 1048576\r\n\r\n123456789",
       "/small 12345678 (cut)", false},
      {"chunks beyond the limit", post + "Transfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n",
       "/small abcdefgh (cut)", false},
      {"a route that reads no body", "POST /none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n",
       "/none  (cut)", false},
      {"no 100 Continue for a body that would not be read",
       "POST /none HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n", "/none  (cut)",
       false},
      {"a route's own limit", "PUT /other HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", "/other abc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(s.port());
    ASSERT_TRUE(conn.send(c.request));
    auto r = conn.read(false, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    if (c.keptAlive) {
      EXPECT_FALSE(r->header("Connection"));
      ASSERT_TRUE(conn.send(get("/next")));
      auto next = conn.read(false, 10s);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "/next ");
    } else {
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_TRUE(conn.closedByPeer(10s));
    }
  }
}

TEST(Server, AnswersExpectContinueBeforeTheBody) {
  TestServer s([](const http::Request& r, http::Response& w) { w.body = r.body; });
  RawConnection c(s.port());
  ASSERT_TRUE(c.send("POST /u HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.read(true);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.send("hello"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST(Server, WritesHeadersInOrderWithItsOwnFraming) {
  TestServer s([](const http::Request& r, http::Response& w) {
    w.status = r.path == "/empty" ? 204 : r.path == "/bad" ? 42 : 201;
    w.headers.add("X-B", "2");
    w.headers.add("X-A", "1");
    w.headers.add("Content-Length", "999");
    w.headers.add("Transfer-Encoding", "chunked");
    w.headers.add("X-Injected", "a\r\nSet-Cookie: x=1");
    w.body = "body!";
  });
  auto r = testsupport::rawRequest(s.port(), get("/x", "Connection: close\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 201 Created");
  ASSERT_GE(r->headers.size(), 3u);
  EXPECT_EQ(r->headers[0], std::make_pair(std::string("X-B"), std::string("2")));
  EXPECT_EQ(r->headers[1], std::make_pair(std::string("X-A"), std::string("1")));
  EXPECT_EQ(r->header("Content-Length"), "5");
  EXPECT_EQ(r->count("Content-Length"), 1);
  EXPECT_FALSE(r->header("Transfer-Encoding"));
  EXPECT_FALSE(r->header("Set-Cookie"));
  EXPECT_EQ(r->body, "body!");

  // HEAD: the length GET would have had, no body (the next reply on the connection proves it).
  RawConnection c(s.port());
  ASSERT_TRUE(c.send("HEAD /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get("/x")));
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "5");
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->statusLine, "HTTP/1.1 201 Created");
  EXPECT_EQ(next->body, "body!");

  // 204: neither body nor length.
  ASSERT_TRUE(c.send(get("/empty") + get("/x")));
  auto empty = c.read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_FALSE(empty->header("Content-Length"));
  next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "body!");

  // A status that HTTP cannot carry becomes a 500.
  auto bad = testsupport::rawRequest(s.port(), get("/bad", "Connection: close\r\n"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
}

TEST(Server, OnSentRunsAfterTheReplyIsWritten) {
  Latch sent;
  TestServer s([&](const http::Request&, http::Response& w) {
    w.status = 204;
    w.onSent = [&] { sent.set(); };
  });
  auto r = testsupport::rawRequest(s.port(), get("/", "Connection: close\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(sent.wait(5s));
}

TEST(Listener, ReportsBusyAndMalformedAddresses) {
  auto first = http::Listener::open("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error();
  const auto& l = **first;
  EXPECT_NE(l.port(), 0);
  EXPECT_EQ(l.address(), "127.0.0.1:" + std::to_string(l.port()));

  std::string busy = "127.0.0.1:" + std::to_string(l.port());
  for (std::string bad : {busy, std::string("127.0.0.1"), std::string("127.0.0.1:"), std::string(":0"),
                          std::string("127.0.0.1:99999"), std::string("127.0.0.1:x-y-z"), std::string("[::1:0")}) {
    auto refused = http::Listener::open(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().rfind("escutar em " + bad + ": ", 0), 0u) << refused.error();
  }
  // Nothing but loopback: not the wildcards, nor an address of the network.
  for (std::string wide : {"0.0.0.0:0", "[::]:0", "192.0.2.1:0", "[2001:db8::1]:0"}) {
    auto refused = http::Listener::open(wide);
    ASSERT_FALSE(refused) << wide;
    EXPECT_EQ(refused.error(), "escutar em " + wide + ": só endereços desta máquina (127.0.0.1, [::1] ou localhost)");
  }
  auto v6 = http::Listener::open("[::1]:0");
  if (v6) {
    EXPECT_EQ((*v6)->address(), "[::1]:" + std::to_string((*v6)->port()));
  }
  auto byName = http::Listener::open("localhost:0");
  ASSERT_TRUE(byName) << byName.error();
  EXPECT_EQ((*byName)->address().rfind("127.0.0.1:", 0), 0u);
}

}  // namespace

// The accept errors that Linux passes on from a connection it had queued (accept(2), "Error handling")
// and the passing shortages are retried; those that mean the listener itself is unusable end serving.
TEST(ServerAccept, ErrorsOfOneConnectionAreRetriedThoseOfTheListenerAreNot) {
  namespace errc = boost::system::errc;
  struct Case {
    errc::errc_t error;
    bool transient;
  };
  const Case cases[] = {
      {errc::connection_aborted, true},     {errc::connection_reset, true},
      {errc::protocol_error, true},         {errc::network_down, true},
      {errc::network_unreachable, true},    {errc::host_unreachable, true},
      {errc::no_protocol_option, true},     {errc::operation_not_supported, true},
      {errc::operation_not_permitted, true}, {errc::timed_out, true},
      {errc::too_many_files_open, true},    {errc::too_many_files_open_in_system, true},
      {errc::no_buffer_space, true},        {errc::not_enough_memory, true},
      {errc::interrupted, true},            {errc::resource_unavailable_try_again, true},
      {errc::bad_file_descriptor, false},   {errc::invalid_argument, false},
      {errc::not_a_socket, false},          {errc::bad_address, false},
  };
  for (const auto& c : cases) {
    auto ec = boost::system::errc::make_error_code(c.error);
    EXPECT_EQ(http::acceptErrorIsTransient(ec), c.transient) << ec.message();
  }
  // The listener's own socket reports them in the system's category, as the accept call gave them.
  EXPECT_TRUE(http::acceptErrorIsTransient(boost::asio::error::connection_aborted));
  EXPECT_TRUE(http::acceptErrorIsTransient(boost::asio::error::network_down));
  EXPECT_FALSE(http::acceptErrorIsTransient(boost::asio::error::bad_descriptor));
}
