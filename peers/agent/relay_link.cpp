/*
 * Keeps a computer connected to the relay over a WebSocket. connect() goes through name lookup,
 * TCP and handshake, and only then is the computer attached and reading begins. Incoming messages
 * go straight to the computer; outgoing ones wait in a queue and are written one at a time. Errors
 * and closes end in fail(), which detaches the computer and asks retryLater() for the next
 * attempt.
 */
#include "agent/relay_link.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <iostream>

namespace agent {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

RelayAddress agentEndpoint(const std::string& url) {
  RelayAddress a;
  const std::string scheme = "ws://";
  if (url.rfind(scheme, 0) != 0) return a;
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) {
    a.host = authority;
    a.port = "80";
  } else {
    a.host = authority.substr(0, colon);
    a.port = authority.substr(colon + 1);
  }
  a.target = path + "/agent";
  return a;
}

// One connection's life. The computer holds a plain Link* while attached; the connection detaches it
// before it goes away.
struct RelayClient::Connection : Link, std::enable_shared_from_this<RelayClient::Connection> {
  struct Out {
    bool binary;
    std::string bytes;
  };

  Connection(asio::io_context& io, RelayClient& client) : resolver(io), ws(io), owner(client) {}

  void sendText(std::string json) override { queue({false, std::move(json)}); }
  void sendBinary(std::string bytes) override { queue({true, std::move(bytes)}); }
  void close() override {
    // From here queue() refuses new messages; those already queued are still written, and
    // writeNext() shuts down after the last.
    closing = true;
    if (!writing) shutdown();
  }

  void queue(Out o) {
    if (closing || dead) return;
    out.push_back(std::move(o));
    if (!writing) writeNext();
  }

  void writeNext() {
    if (out.empty()) {
      writing = false;
      if (closing) shutdown();
      return;
    }
    // Beast allows one write at a time, and the buffer must outlive it, so the message stays at
    // the front of the queue until the write completes.
    writing = true;
    ws.binary(out.front().binary);
    ws.async_write(asio::buffer(out.front().bytes), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail(ec);
      self->out.pop_front();
      self->writeNext();
    });
  }

  void readNext() {
    ws.async_read(in, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail(ec);
      std::string msg = beast::buffers_to_string(self->in.data());
      self->in.consume(self->in.size());
      bool binary = self->ws.got_binary();
      if (binary) self->owner.computer_.onBinary(msg);
      else self->owner.computer_.onText(msg);
      if (!self->dead) self->readNext();
    });
  }

  void shutdown() {
    if (dead) return;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
    // Closing locally is no error, hence the empty code: nothing is printed, yet an attached
    // computer is detached and a retry follows unless the client was stopped.
    fail({});
  }

  void fail(beast::error_code ec) {
    // Closing the socket makes pending reads and writes fail as well; only the first call may
    // detach and schedule a retry.
    if (dead) return;
    dead = true;
    out.clear();
    if (attached) {
      attached = false;
      owner.computer_.disconnected();
    }
    if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted && !owner.stopped_)
      std::cerr << "agente " << owner.computer_.id() << ": conexão com o relay: " << ec.message() << std::endl;
    owner.retryLater();
  }

  tcp::resolver resolver;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer in;
  std::deque<Out> out;
  RelayClient& owner;
  bool writing = false, closing = false, dead = false, attached = false;
};

RelayClient::RelayClient(asio::io_context& io, Computer& computer, RelayAddress address)
    : io_(io), computer_(computer), address_(std::move(address)), alive_(std::make_shared<bool>(true)) {}

// The handlers of connect() and retryLater() can run after the client is gone; they hold the
// shared flag and check it before touching the client.
RelayClient::~RelayClient() {
  *alive_ = false;
  stop();
}

void RelayClient::start() {
  stopped_ = false;
  connect();
}

void RelayClient::stop() {
  // Set before close(), whose path through fail() would otherwise schedule another attempt.
  stopped_ = true;
  if (current_) {
    auto c = current_;
    current_.reset();
    c->close();
  }
}

void RelayClient::connect() {
  if (stopped_) return;
  auto c = std::make_shared<Connection>(io_, *this);
  current_ = c;
  c->resolver.async_resolve(address_.host, address_.port, [this, c, alive = alive_](beast::error_code ec, tcp::resolver::results_type results) {
    if (!*alive) return;
    if (ec) return c->fail(ec);
    beast::get_lowest_layer(c->ws).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(c->ws).async_connect(results, [this, c, alive](beast::error_code connectEc, const tcp::endpoint&) {
      if (!*alive) return;
      if (connectEc) return c->fail(connectEc);
      // The 10-second limit covers connecting only; from here the WebSocket stream's own timeouts
      // apply, and the two should not run together.
      beast::get_lowest_layer(c->ws).expires_never();
      beast::error_code ignored;
      beast::get_lowest_layer(c->ws).socket().set_option(tcp::no_delay(true), ignored);
      c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      // Frames of up to some megabytes pass in one message; the relay's own limit is what counts.
      c->ws.read_message_max(64u << 20);
      // A client masks what it sends, through this buffer: at the default 4 KiB a file piece of 256 KiB
      // went out as 64 small writes, and downloads crawled. Whole messages, masked a piece at a time.
      c->ws.auto_fragment(false);
      c->ws.write_buffer_bytes(256u << 10);
      c->ws.async_handshake(address_.host + ":" + address_.port, address_.target, [this, c, alive](beast::error_code handshakeEc) {
        if (!*alive) return;
        if (handshakeEc) return c->fail(handshakeEc);
        if (c->dead || c->closing) return;
        // Reset only after a full handshake, so a relay that accepts connections but refuses the
        // upgrade still gets growing pauses.
        attempts_ = 0;
        // Set before connected(), so that a close from inside that call still reaches
        // disconnected().
        c->attached = true;
        computer_.connected(*c);
        c->readNext();
      });
    });
  });
}

// The shift stops at 4, so a long outage cannot overflow it: 500 << 4 is 8000, cut to 5000.
void RelayClient::retryLater() {
  if (stopped_) return;
  // 0.5 s, 1 s, 2 s … up to 5 s between attempts, so that a relay that restarts finds its agents again.
  int ms = std::min(5000, 500 << std::min(attempts_, 4));
  ++attempts_;
  // The handler owns the timer; without that it would be destroyed on return and the wait
  // cancelled.
  auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(ms));
  timer->async_wait([this, timer, alive = alive_](beast::error_code ec) {
    if (ec || !*alive || stopped_) return;
    connect();
  });
}

}  // namespace agent
