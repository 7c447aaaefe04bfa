/*
 * Accepts loopback connections and serves HTTP on them until each closes or becomes a WebSocket.
 * The listener gives each socket its own strand and an HttpSession, which loops from reading a
 * request to writing its reply and back while keep-alive holds. The API call runs on the worker
 * pool and posts its reply back to the strand, the one place where the stream and the timer are
 * touched. A session has no owner but its pending handlers: each holds a shared pointer, and the
 * session goes away when none is left.
 */
#include "relay/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "relay/log.h"

namespace relay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(30);  // for a request to arrive, head and body
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr const char* kForeignOrigin = "Origem não permitida: conecte-se pelo aplicativo Tessary.";

// Session windows are pages of the host's loopback server, so a browser that opens the viewer socket names
// http://127.0.0.1:PORT (or localhost) as its origin; a page of any other site must not ride on the
// technician's browser to reach the relay. Programs that are not browsers (agents, tests) send no Origin.
bool viewerOriginAllowed(const http::request<http::string_body>& req) {
  auto it = req.find(http::field::origin);
  if (it == req.end()) return true;
  std::string_view origin(it->value().data(), it->value().size());
  for (std::string_view prefix : {"http://127.0.0.1", "http://localhost"}) {
    // What follows the prefix must be nothing or a colon and one to five digits. A rest of ":8080"
    // passes; for a host that merely begins like localhost the rest is ".example", which fails on
    // its first character.
    if (origin.substr(0, prefix.size()) != prefix) continue;
    std::string_view port = origin.substr(prefix.size());
    if (port.empty()) return true;
    if (port.size() < 2 || port.size() > 6 || port[0] != ':') return false;
    return port.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, net::thread_pool& workers, Api& api, Hub& hub, const SocketLimits& limits)
      : stream_(std::move(socket)), workers_(workers), api_(api), hub_(hub), limits_(limits), timer_(stream_.get_executor()) {}

  void run() {
    // The caller runs on the acceptor's strand, so the first read is moved to this socket's own
    // strand.
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
  }

 private:
  void readRequest() {
    // A parser serves one message only, so each request gets a new one. buffer_ is kept, since it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(kHeaderTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onRequest(beast::error_code ec) {
    // The client left or ran out of time, so there is nobody to answer. A kept-alive connection
    // that stays idle for the header timeout ends here too.
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted || ec == beast::error::timeout ||
        ec == net::error::connection_reset || ec == net::error::eof) {
      return close();
    }
    if (ec == http::error::body_limit) {
      // Answer, then let the rest of the body drain before closing: closing with unread bytes would reset
      // the connection and could take the answer with it.
      ApiRequest r;
      r.method = std::string(parser_->get().method_string());
      r.target = std::string(parser_->get().target());
      r.bodyTooLarge = true;
      Reply reply = api_.handle(r);
      // The connection cannot be kept: the unread rest of the body would be parsed as the next
      // request.
      return write(std::move(reply), parser_->get().version(), false, r.method == "HEAD");
    }
    if (ec) {
      // Parsing failed, so the request's own version cannot be relied on; 11 stands for HTTP/1.1.
      return write(errorReply(400, "Pedido HTTP inválido."), 11, false, false);
    }
    auto req = parser_->release();
    // Without a '?' find gives npos, and substr then takes the whole target.
    std::string path(req.target().substr(0, req.target().find('?')));
    if (beast::websocket::is_upgrade(req) && (path == "/remote/viewer" || path == "/remote/agent")) {
      if (path == "/remote/viewer" && !viewerOriginAllowed(req)) {
        logLine("WebSocket de técnico recusado: a página não é do aplicativo (Origin de outro site)");
        return write(errorReply(403, kForeignOrigin), req.version(), false, false);
      }
      // The stream's timeout is switched off before the socket leaves it; SocketSession sets its
      // own handshake and idle limits. No handler of this session is pending afterwards, so it is
      // destroyed once this one returns.
      stream_.expires_never();
      auto role = path == "/remote/viewer" ? SocketSession::Role::viewer : SocketSession::Role::agent;
      std::make_shared<SocketSession>(stream_.release_socket(), hub_, role, limits_)->run(std::move(req));
      return;
    }
    ApiRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.authorization = std::string(req[http::field::authorization]);
    // A header that was not sent reads as an empty string, here and for the authorization above.
    r.devKey = std::string(req["X-Dev-Key"]);
    r.body = std::move(req.body());
    bool keepAlive = req.keep_alive();
    unsigned version = req.version();
    bool head = req.method() == http::verb::head;
    stream_.expires_never();
    // The API may hash a password: run it off the sockets' threads, then come back to write.
    net::post(workers_, [self = shared_from_this(), r = std::move(r), keepAlive, version, head]() mutable {
      Reply reply;
      // An exception that escaped a pool thread would end the whole process, so it becomes a 500
      // for this request.
      try {
        reply = self->api_.handle(r);
      } catch (const std::exception& e) {
        logLine(std::string("erro ao atender ") + r.method + " " + r.target + ": " + e.what());
        reply = errorReply(500, texts::kInternal);
      }
      std::string route = r.target.substr(0, r.target.find('?'));
      logLine(r.method + " " + route + " " + std::to_string(reply.status));
      // The stream and the timer are not thread-safe, so the write goes back to the connection's
      // strand.
      net::post(self->stream_.get_executor(), [self, reply = std::move(reply), keepAlive, version, head]() mutable {
        self->write(std::move(reply), version, keepAlive, head);
      });
    });
  }

  void write(Reply reply, unsigned version, bool keepAlive, bool head) {
    // Shared because the asynchronous write refers to the response until its handler has run.
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->result(static_cast<http::status>(reply.status));
    res->set(http::field::content_type, "application/json; charset=utf-8");
    res->set(http::field::cache_control, "no-store");
    // set replaces a field of the same name, so the reply's own headers win over the two defaults
    // above.
    for (auto& [name, value] : reply.headers) res->set(name, value);
    // Needs the version set earlier: HTTP/1.1 keeps a connection by default and HTTP/1.0 closes
    // it, which decides the Connection field.
    res->keep_alive(keepAlive);
    // Invalid UTF-8 is written as the replacement character. The default handler would throw, and
    // here that would be outside the try block around the API call.
    res->body() = reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    res->prepare_payload();
    if (head) {
      // HEAD: the head that GET would send, Content-Length included, without the body.
      auto length = res->body().size();
      res->body().clear();
      res->content_length(length);
    }
    // The timeout starts inside send, so a reply that is held back first still gets its full time
    // for writing.
    auto send = [self = shared_from_this(), res, keepAlive, head] {
      self->stream_.expires_after(kHeaderTimeout);
      if (head) {
        auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
        http::async_write_header(self->stream_, *sr, [self, res, sr, keepAlive](beast::error_code ec, std::size_t) {
          self->afterWrite(ec, keepAlive);
        });
        return;
      }
      http::async_write(self->stream_, *res,
                        [self, res, keepAlive](beast::error_code ec, std::size_t) { self->afterWrite(ec, keepAlive); });
    };
    // A delayed reply waits on the timer and holds up neither a worker nor a socket thread.
    if (reply.delay.count() > 0) {
      timer_.expires_after(reply.delay);
      timer_.async_wait([send](beast::error_code) { send(); });
    } else {
      send();
    }
  }

  // The next read starts only after the write has finished, so replies leave in the order of their
  // requests.
  void afterWrite(beast::error_code ec, bool keepAlive) {
    if (ec) return close();
    if (keepAlive) return readRequest();
    linger();
  }

  // Half-closes and reads whatever the client still sends (bounded), then closes.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once for the whole drain and not renewed per read, so a client that trickles bytes is
    // still cut off after two seconds.
    stream_.expires_after(std::chrono::seconds(2));
    drain_.resize(64 * 1024);
    drainNext();
  }

  void drainNext() {
    stream_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      // The total is checked after each read of at most 64 KiB: sixteen full reads make exactly 1
      // MiB and go on, the seventeenth closes.
      if (ec || self->drained_ > 1024 * 1024) return self->close();
      self->drainNext();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  // Declared before timer_, which is built from this stream's executor.
  beast::tcp_stream stream_;
  net::thread_pool& workers_;
  Api& api_;
  Hub& hub_;
  SocketLimits limits_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::vector<char> drain_;
  std::size_t drained_ = 0;
};

}  // namespace

Server::Server(net::io_context& ioc, net::thread_pool& workers, Api& api, Hub& hub, SocketLimits limits)
    : ioc_(ioc), workers_(workers), api_(api), hub_(hub), limits_(limits), acceptor_(net::make_strand(ioc)) {}

// Each step runs only if the one before succeeded, so ec still holds the first failure when it is
// reported.
Result<std::uint16_t> Server::listen(std::uint16_t port) {
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
  acceptor_.open(ep.protocol(), ec);
  // Lets a restarted relay bind the port while connections of the last run are still in TIME_WAIT.
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  return acceptor_.local_endpoint().port();
}

void Server::start() { accept(); }

void Server::accept() {
  // The new strand keeps one connection's handlers from overlapping while different connections
  // run in parallel. The handler holds a plain this, so the Server must outlive the pending
  // accept.
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      // Acknowledgements and input are small messages that must not wait for the peer's delayed ACK.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(std::move(socket), workers_, api_, hub_, limits_)->run();
    } else if (ec == net::error::operation_aborted) {
      return;
    }
    accept();
  });
}

}  // namespace relay
