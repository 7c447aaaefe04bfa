#include "http/server.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <unordered_set>
#include <utility>  // before Asio: its coroutine header uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/accept_error.h"
#include "http/capped_body.h"
#include "http/framing.h"
#include "http/reply.h"
#include "http/task_pool.h"
#include "platform/platform.h"
#include "textutil.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string ip = addr.to_string();
  if (addr.is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(ep.port());
}

using Parser = beast::http::request_parser<CappedBody>;

// ---- what the connections need ---------------------------------------------------------------------

bool isParseError(const error_code& ec) {
  static const auto& category = beast::http::make_error_code(beast::http::error::bad_target).category();
  return ec.category() == category && ec != beast::http::error::end_of_stream &&
         ec != beast::http::error::partial_message;
}

bool isLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  return v6.is_loopback() || (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
}

class Connection;

}  // namespace

// ---- shared state ----------------------------------------------------------------------------------

struct Listener::Impl {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
  tcp::acceptor acceptor{*io};
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  Handler handler;
  Options options;
  std::shared_ptr<TaskPool> pool;      // every request but those below
  std::shared_ptr<TaskPool> peerPool;  // requests that wait on a peer (Options::waitsOnPeer)

  std::shared_mutex mu;  // guards the four fields below
  std::shared_ptr<asio::io_context> io;
  bool closed = false;
  bool stopped = false;  // the io context no longer runs; completions are not posted to it any more
  std::string error;

  // Touched only on the io thread.
  std::unique_ptr<Listener> listener;
  std::unordered_set<std::shared_ptr<Connection>> connections;
  std::unique_ptr<asio::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};

  // Posts work to the io thread; false (and nothing posted) when serving has ended.
  bool post(std::function<void()> f) {
    std::shared_lock lock(mu);
    if (stopped || !io) return false;
    asio::post(*io, std::move(f));
    return true;
  }

  void accept();
  void shutdownOnIo(const std::string& why);
};

namespace {

// One client connection, driven on the io thread. Handlers run on the pool and come back through post().
//
// What it is doing, for the deadline that applies and for the choice of a connection to drop when the
// server is full (the order of this list is the order in which they go):
enum class Phase {
  Closing,   // reply sent, draining what the client still sends before the close
  Idle,      // waiting for the first byte of a request (a new or a kept-alive connection)
  Reading,   // a request's header or body is arriving
  Writing,   // a reply is on its way out
  Handling,  // a handler runs: never dropped
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::State> st, tcp::socket sock)
      : st_(std::move(st)), sock_(std::move(sock)), timer_(sock_.get_executor()) {}

  void start() {
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    // Only the synchronous peek of the cancel watch uses this; asynchronous operations never block.
    sock_.non_blocking(true, ec);
    // The header must be in within the header time of the accept, first byte included.
    enter(Phase::Idle);
    arm(st_->options.headerTimeout);
    awaitFirstByte(false);
  }

  // What the connection is doing, as far as the choice of one to drop goes: one waiting for a request
  // whose bytes are already here is reading it, though its wait has not ended yet.
  struct Standing {
    bool known;
    Phase phase;
    std::chrono::steady_clock::time_point since;
    bool operator<(const Standing& o) const {
      return std::tie(known, phase, since) < std::tie(o.known, o.phase, o.since);
    }
  };
  Standing standing() {
    if (phase_ == Phase::Idle) {
      error_code ec;
      if (sock_.available(ec) > 0 && !ec) return {known_, Phase::Reading, std::chrono::steady_clock::now()};
    }
    return {known_, phase_, since_};
  }

  // The server is closing: raise the cancel of the request in flight and drop the connection.
  void abort() {
    if (exchange_) exchange_->req.cancel->cancel();
    close();
  }

 private:
  struct Exchange {
    Request req;
    Response resp;
    bool head = false;
    bool http10KeepAlive = false;
    bool waitsOnPeer = false;
  };

  void enter(Phase p) {
    phase_ = p;
    since_ = std::chrono::steady_clock::now();
  }

  // One deadline at a time: arming replaces the one before, and a tick that fired just as its wait ended
  // (its generation is no longer the current one) is ignored.
  void arm(std::chrono::milliseconds d) {
    unsigned gen = ++timerGen_;
    timer_.expires_after(d);
    auto self = shared_from_this();
    timer_.async_wait([self, gen](const error_code& ec) {
      if (!ec && self->timerGen_ == gen) self->close();
    });
  }
  void disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  // Idle until the client sends something; the deadline armed by the caller runs meanwhile. Then the
  // header, within the header time of that first byte (`rearm`) or of the accept.
  void awaitFirstByte(bool rearm) {
    auto self = shared_from_this();
    sock_.async_wait(tcp::socket::wait_read, [self, rearm](const error_code& ec) {
      if (self->closed_) return;
      if (ec) return self->close();
      if (rearm) self->arm(self->st_->options.headerTimeout);
      self->beginHeader();
    });
  }

  void beginHeader() {
    enter(Phase::Reading);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(st_->options.headerLimit));
    // Bodies are cut by CappedBody, not refused. (boost::none would be the natural "no limit", but this
    // Beast compares a Content-Length against it as if it were zero.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto self = shared_from_this();
    beast::http::async_read_header(sock_, buf_, *parser_, [self](const error_code& ec, std::size_t) {
      self->onHeader(ec);
    });
  }

  void onHeader(const error_code& ec) {
    if (closed_) return;
    if (ec) {
      if (ec == beast::http::error::header_limit) return refuseAndClose(431, "431 Request Header Fields Too Large");
      if (isParseError(ec)) return refuseAndClose(400, "400 Bad Request");
      return close();  // the client went away or closed between requests
    }

    auto ex = std::make_shared<Exchange>();
    auto& h = parser_->get();
    ex->req.method = std::string(h.method_string());
    ex->req.target = std::string(h.target());
    int hosts = 0;
    std::vector<std::string> codings;
    for (auto& f : h) {
      std::string name(f.name_string());
      if (textutil::equalsIgnoreCase(name, "Host")) ++hosts;
      if (textutil::equalsIgnoreCase(name, "Transfer-Encoding")) codings.emplace_back(f.value());
      ex->req.headers.add(name, std::string(f.value()));
    }
    auto target = parseTarget(ex->req.target);
    // Two Host headers could let the guard and a handler see different hosts.
    if (hosts > 1 || !target) return refuseAndClose(400, "400 Bad Request");
    // A body that is not chunked last has no end we could find; HTTP/1.0 has no transfer codings at all,
    // so there the field says the framing is broken (RFC 9112 section 6.1).
    if (!codings.empty() && (h.version() < 11 || !transferCodingsFramed(codings) || !parser_->chunked()))
      return refuseAndClose(400, "400 Bad Request");
    ex->req.host = target->host ? *target->host : ex->req.headers.get("Host").value_or("");
    ex->req.rawPath = std::move(target->rawPath);
    ex->req.path = std::move(target->path);
    ex->req.query = std::move(target->query);
    ex->head = ex->req.method == "HEAD";
    if (!known_ && st_->options.known && st_->options.known(ex->req)) known_ = true;
    ex->waitsOnPeer = st_->options.waitsOnPeer && st_->options.waitsOnPeer(ex->req);
    keepAlive_ = h.keep_alive();
    ex->http10KeepAlive = keepAlive_ && h.version() < 11;
    exchange_ = ex;

    if (parser_->is_done()) return dispatch();
    const auto& o = st_->options;
    std::size_t use = o.bodyLimit ? o.bodyLimit(ex->req) : o.defaultBodyLimit;
    if (use == 0) {
      // Nothing of the body would be used: none of it is read, and the connection, which it would put
      // out of step, closes after the reply.
      ex->req.bodyTruncated = true;
      keepAlive_ = false;
      return dispatch();
    }
    parser_->get().body().keep = use;
    arm(o.bodyTimeout);

    auto expect = ex->req.headers.get("Expect");
    if (expect && textutil::equalsIgnoreCase(*expect, "100-continue")) {
      auto self = shared_from_this();
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(kContinue), [self](const error_code& wec, std::size_t) {
        if (self->closed_) return;
        if (wec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    auto self = shared_from_this();
    beast::http::async_read(sock_, buf_, *parser_, [self](const error_code& ec, std::size_t) {
      if (self->closed_) return;
      if (ec == beast::http::error::body_limit && self->parser_->get().body().truncated) {
        // All that the route can use is in; the rest stays unread, so the connection cannot go on.
        self->keepAlive_ = false;
        return self->dispatch();
      }
      if (ec) {
        if (isParseError(ec)) return self->refuseAndClose(400, "400 Bad Request");
        return self->close();
      }
      self->dispatch();
    });
  }

  void dispatch() {
    disarm();  // a handler keeps its own time
    enter(Phase::Handling);
    auto ex = exchange_;
    auto& body = parser_->get().body();
    ex->req.body = std::move(body.data);
    ex->req.bodyTruncated = ex->req.bodyTruncated || body.truncated;
    parser_.reset();
    startWatch();

    auto self = shared_from_this();
    auto st = st_;
    auto job = [self, st, ex] {
      try {
        st->handler(ex->req, ex->resp);
      } catch (...) {
        // Handlers report failures as values; this only keeps a stray exception from ending the process.
        ex->resp = Response{};
        refuse(ex->resp, 500, "500 Internal Server Error");
      }
      if (!st->post([self, ex] { self->onHandled(ex); })) {
        if (ex->resp.onSent) ex->resp.onSent();
      }
    };
    auto& pool = ex->waitsOnPeer ? st_->peerPool : st_->pool;
    if (!pool->run(std::move(job))) {
      // Every task is taken (or the system has no thread to give): say so at once rather than leave the
      // client waiting, and close, so that the connection holds nothing while the server is this busy.
      refuse(ex->resp, 503, "503 Service Unavailable");
      keepAlive_ = false;
      onHandled(ex);
    }
  }

  // Watches the idle socket while the handler runs: end of file (or an error) means the client is gone,
  // and the handler's cancel is raised; data means a pipelined request (or the unread rest of a body),
  // and the watch simply stops.
  void startWatch() {
    if (buf_.size() > 0) return;  // the next request is already here
    watching_ = true;
    auto self = shared_from_this();
    sock_.async_wait(tcp::socket::wait_read, [self](const error_code& ec) { self->onWatch(ec); });
  }

  void onWatch(const error_code& ec) {
    if (!watching_ || closed_) return;
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      char c;
      error_code pec;
      std::size_t n = sock_.receive(asio::buffer(&c, 1), tcp::socket::message_peek, pec);
      if (pec == asio::error::would_block || pec == asio::error::try_again) return startWatch();
      if (!pec && n > 0) {
        watching_ = false;
        return;
      }
    }
    watching_ = false;
    peerGone_ = true;
    if (exchange_) exchange_->req.cancel->cancel();
  }

  void onHandled(const std::shared_ptr<Exchange>& ex) {
    if (watching_) {
      watching_ = false;
      error_code ec;
      sock_.cancel(ec);
    }
    if (closed_) {
      if (ex->resp.onSent) ex->resp.onSent();
      return;
    }
    Response& w = ex->resp;
    if (w.status < 100 || w.status > 999) {
      w = Response{};
      refuse(w, 500, "500 Internal Server Error");
    }
    bool keep = keepAlive_ && !peerGone_;
    head_ = responseHead(w, keep, ex->http10KeepAlive);
    std::vector<asio::const_buffer> out{asio::buffer(head_)};
    if (bodyAllowed(w.status) && !ex->head && !w.body.empty()) out.push_back(asio::buffer(w.body));
    enter(Phase::Writing);
    arm(st_->options.writeTimeout);
    auto self = shared_from_this();
    asio::async_write(sock_, out, [self, ex, keep](const error_code& ec, std::size_t) {
      if (ex->resp.onSent) ex->resp.onSent();
      self->exchange_.reset();
      if (ec || self->closed_) return self->close();
      if (!keep) return self->lingerClose();
      self->awaitNext();
    });
  }

  void awaitNext() {
    if (buf_.size() > 0) {
      arm(st_->options.headerTimeout);
      return beginHeader();
    }
    enter(Phase::Idle);
    arm(st_->options.idleTimeout);
    awaitFirstByte(true);
  }

  // A refusal written before the request was read to its end: closing at once could reset the
  // connection and take the reply with it, so the rest of the input is drained for a moment first.
  void refuseAndClose(int status, std::string_view message) {
    Response w;
    refuse(w, status, message);
    head_ = responseHead(w, false, false);
    body_ = w.body;
    enter(Phase::Writing);
    arm(st_->options.writeTimeout);
    auto self = shared_from_this();
    asio::async_write(sock_, std::vector<asio::const_buffer>{asio::buffer(head_), asio::buffer(body_)},
                      [self](const error_code& ec, std::size_t) {
                        if (self->closed_) return;
                        if (ec) return self->close();
                        self->lingerClose();
                      });
  }

  void lingerClose() {
    if (closed_) return;
    enter(Phase::Closing);
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    arm(std::chrono::seconds(1));
    drain();
  }

  void drain() {
    auto self = shared_from_this();
    sock_.async_read_some(asio::buffer(discard_), [self](const error_code& ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->drain();
    });
  }

 public:
  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    disarm();
    // Cancelled first: a write that the client stopped taking must end (its onSent run, the connection
    // freed) even where closing alone leaves a pending overlapped send waiting (Wine).
    sock_.cancel(ec);
    sock_.close(ec);
    st_->connections.erase(shared_from_this());
  }

 private:
  std::shared_ptr<Server::State> st_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::shared_ptr<Exchange> exchange_;
  std::string head_, body_;
  char discard_[4096];
  Phase phase_ = Phase::Idle;
  std::chrono::steady_clock::time_point since_;
  bool known_ = false;
  bool closed_ = false;
  unsigned timerGen_ = 0;
  bool keepAlive_ = false;
  bool watching_ = false;
  bool peerGone_ = false;
};

// The connection to drop for a new one when the server is full: of the clients not known, else of all,
// the first phase of the list above that any connection is in, and within it the one that entered it
// first. None when every handler is busy.
std::shared_ptr<Connection> leastNeeded(const std::unordered_set<std::shared_ptr<Connection>>& all) {
  std::shared_ptr<Connection> best;
  Connection::Standing bestStanding{};
  for (const auto& c : all) {
    auto standing = c->standing();
    if (standing.phase == Phase::Handling) continue;
    if (!best || standing < bestStanding) {
      best = c;
      bestStanding = standing;
    }
  }
  return best;
}

}  // namespace

void Server::State::accept() {
  auto self = shared_from_this();
  listener->impl_->acceptor.async_accept([self](const error_code& ec, tcp::socket sock) {
    if (!self->listener || !self->listener->impl_->acceptor.is_open()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      if (!acceptErrorIsTransient(ec)) return self->shutdownOnIo(ec.message());
      // One connection's failure, or a shortage that usually passes: back off a little and go on.
      self->acceptBackoff = std::min(std::chrono::milliseconds(1000),
                                     std::max(std::chrono::milliseconds(5), self->acceptBackoff * 2));
      self->acceptRetry = std::make_unique<asio::steady_timer>(*self->io, self->acceptBackoff);
      self->acceptRetry->async_wait([self](const error_code& tec) {
        if (!tec) self->accept();
      });
      return;
    }
    self->acceptBackoff = std::chrono::milliseconds(0);
    if (self->connections.size() >= self->options.maxConnections) {
      if (auto victim = leastNeeded(self->connections)) {
        victim->close();
      } else {
        // Every connection has a handler running: this one cannot be served any time soon.
        error_code ignored;
        sock.close(ignored);
        return self->accept();
      }
    }
    auto c = std::make_shared<Connection>(self, std::move(sock));
    self->connections.insert(c);
    c->start();
    self->accept();
  });
}

void Server::State::shutdownOnIo(const std::string& why) {
  {
    std::lock_guard lock(mu);
    if (error.empty() && !why.empty()) error = why;
    closed = true;
  }
  if (listener) {
    error_code ec;
    listener->impl_->acceptor.close(ec);
  }
  if (acceptRetry) acceptRetry->cancel();
  auto all = std::move(connections);
  connections.clear();
  for (auto& c : all) c->abort();
  io->stop();
}

// ---- Listener --------------------------------------------------------------------------------------

Listener::Listener() : impl_(std::make_unique<Impl>()) {}
Listener::~Listener() = default;

std::expected<std::unique_ptr<Listener>, std::string> Listener::open(const std::string& address) {
  auto fail = [&](const std::string& why) { return std::unexpected("escutar em " + address + ": " + why); };
  auto split = textutil::splitHostPort(address);
  if (!split) return fail("use endereço:porta, por exemplo 127.0.0.1:0");
  const auto& [host, port] = *split;
  if (host.empty()) return fail("falta o endereço IP");
  if (port.empty()) return fail("falta a porta");
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      (port.size() > 5 || std::stoul(port) > 65535))
    return fail("porta inválida");

  std::unique_ptr<Listener> l(new Listener());
  error_code ec;
  tcp::resolver resolver(*l->impl_->io);
  auto results = resolver.resolve(host, port, ec);
  if (ec) return fail(ec.message());
  std::vector<tcp::endpoint> candidates;
  for (auto& r : results) candidates.push_back(r.endpoint());
  // IPv4 first: the pages' guard knows "127.0.0.1" and "localhost", and the launch address is built
  // from the bound address.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const tcp::endpoint& a, const tcp::endpoint& b) { return a.address().is_v4() && !b.address().is_v4(); });
  if (candidates.empty()) return fail("endereço não encontrado");
  // The pages' calls, the local key among them, travel in the clear: the host serves this machine alone.
  // A wildcard ("0.0.0.0", "[::]") or a network address would put them on the network.
  std::erase_if(candidates, [](const tcp::endpoint& ep) { return !isLoopback(ep.address()); });
  if (candidates.empty()) return fail("só endereços desta máquina (127.0.0.1, [::1] ou localhost)");
  std::string failure;
  for (auto& ep : candidates) {
    auto& acc = l->impl_->acceptor;
    // The first step that fails says why, in the system's words.
    auto listenOn = [&]() -> std::string {
      error_code e;
      acc.open(ep.protocol(), e);
      if (e) return e.message();
      if (auto ready = platform::prepareListenSocket(static_cast<std::uintptr_t>(acc.native_handle())); !ready)
        return ready.error().message();
      acc.bind(ep, e);
      if (!e) acc.listen(asio::socket_base::max_listen_connections, e);
      return e ? e.message() : std::string();
    };
    failure = listenOn();
    if (failure.empty()) return l;
    error_code ignored;
    acc.close(ignored);
  }
  return fail(failure);
}

std::string Listener::address() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

unsigned short Listener::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// ---- Server ----------------------------------------------------------------------------------------

Server::Server(Handler handler, Options options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
  state_->pool = TaskPool::create({options.maxTasks, options.taskIdle});
  state_->peerPool = TaskPool::create({options.maxPeerTasks, options.taskIdle});
}

Server::~Server() { close(); }

std::string Server::serve(std::unique_ptr<Listener> listener) {
  auto st = state_;
  if (!listener) return "no listener";
  {
    std::lock_guard lock(st->mu);
    if (st->closed || st->io) return st->closed ? std::string() : "already serving";
    st->io = listener->impl_->io;
  }
  st->listener = std::move(listener);
  auto io = st->io;
  st->accept();
  for (;;) {
    try {
      io->run();
      break;
    } catch (...) {
      // A completion handler threw: keep serving the others.
    }
  }
  {
    std::lock_guard lock(st->mu);
    st->stopped = true;
  }
  // Run what was queued before the stop, so that replies in flight see their connection closed and every
  // onSent runs; nothing new can be queued any more.
  io->restart();
  try {
    while (io->poll() > 0) {
    }
  } catch (...) {
  }
  auto all = std::move(st->connections);
  st->connections.clear();
  for (auto& c : all) c->abort();
  st->listener.reset();
  std::lock_guard lock(st->mu);
  return st->error;
}

void Server::close() {
  auto st = state_;
  std::shared_ptr<asio::io_context> io;
  {
    std::lock_guard lock(st->mu);
    if (st->closed) return;
    st->closed = true;
    if (st->stopped) return;
    io = st->io;
  }
  if (io) asio::post(*io, [st] { st->shutdownOnIo(""); });
}

}  // namespace http
