#include "relay/socket_session.h"

#include <atomic>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "relay/hub.h"
#include "relay/log.h"

namespace relay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
std::atomic<std::uint64_t> nextSerial{1};
// How much of a message one read takes at most, so that a message is judged as it arrives.
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::size_t kBinaryPiece = 1024 * 1024;
}

SocketSession::SocketSession(net::ip::tcp::socket&& socket, Hub& hub, Role role, const SocketLimits& limits)
    : ws_(std::move(socket)),
      hub_(hub),
      role_(role),
      limits_(limits),
      serial_(nextSerial++),
      joinTimer_(ws_.get_executor()),
      deadline_(ws_.get_executor()) {}

SocketSession::~SocketSession() = default;

void SocketSession::run(beast::http::request<beast::http::string_body> request) {
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = std::chrono::seconds(10);
  opt.idle_timeout = limits_.idleTimeout;
  opt.keep_alive_pings = true;
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(opt);
  ws_.read_message_max(std::max(limits_.maxText, limits_.maxBinary));
  ws_.auto_fragment(false);
  auto self = shared_from_this();
  net::dispatch(ws_.get_executor(), [self, req = std::move(request)]() mutable {
    self->ws_.async_accept(req, [self](beast::error_code ec) { self->onAccept(ec); });
  });
}

void SocketSession::onAccept(beast::error_code ec) {
  if (ec) return;  // a failed upgrade never reached the hub
  joinTimer_.expires_after(limits_.joinTimeout);
  joinTimer_.async_wait([self = shared_from_this()](beast::error_code timerEc) {
    if (timerEc || self->joined_ || self->closing_) return;
    const char* text = self->role_ == Role::viewer ? "O pedido de conexão não chegou a tempo."
                                                   : "O registro do agente não chegou a tempo.";
    self->enqueue(std::make_shared<const std::string>(nlohmann::json{{"type", "error"}, {"error", text}}.dump()),
                  false);
    self->closing_ = true;
    self->startClose();
  });
  readNext(kReadPiece);
}

// A message is read piece by piece as it arrives, never whole before its size is judged: the first piece
// tells whether it is text or binary, and from then on that kind's limit applies. Beast checks each frame
// header against read_message_max, so a frame that declares too much is refused before its payload is read;
// the pieces themselves are checked here, for a frame that declared less than the largest message of any
// kind but more than the limit of its own.
void SocketSession::readNext(std::size_t piece) {
  ws_.async_read_some(buffer_, piece,
                      [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void SocketSession::onRead(beast::error_code ec, std::size_t) {
  if (ec) {
    closed_ = true;
    joinTimer_.cancel();
    deadline_.cancel();
    queue_.clear();
    queuedBytes_ = 0;
    if (ec == websocket::error::message_too_big) logLine("mensagem grande demais; conexão encerrada");
    hub_.onClosed(shared_from_this());
    return;
  }
  bool text = ws_.got_text();
  std::size_t limit = text ? limits_.maxText : limits_.maxBinary;
  if (buffer_.size() > limit) {
    buffer_.consume(buffer_.size());
    logLine(std::string(text ? "mensagem de texto" : "mensagem") + " grande demais; conexão encerrada");
    closing_ = true;
    closed_ = true;
    // The close handshake discards whatever else the peer sends; the rest of the message is never kept.
    ws_.async_close(websocket::close_reason(websocket::close_code::too_big, "message too big"),
                    [self = shared_from_this()](beast::error_code) {
                      self->dropNow();
                      self->hub_.onClosed(self);
                    });
    return;
  }
  if (!ws_.is_message_done()) {
    // The rest of this message (further frames included) is held to the limit of its kind; a binary
    // message, a frame or a file piece, goes on in larger pieces.
    ws_.read_message_max(limit);
    readNext(text ? kReadPiece : kBinaryPiece);
    return;
  }
  ws_.read_message_max(std::max(limits_.maxText, limits_.maxBinary));
  if (!closing_) {
    // Whatever one peer sends must never take the relay down: a failure here ends that connection only.
    try {
      if (text) {
        hub_.onText(shared_from_this(), beast::buffers_to_string(buffer_.data()));
      } else {
        hub_.onBinary(shared_from_this(), std::make_shared<const std::string>(beast::buffers_to_string(buffer_.data())));
      }
    } catch (const std::exception& e) {
      logLine(std::string("erro ao tratar uma mensagem; conexão encerrada: ") + e.what());
      dropNow();
    }
  }
  buffer_.consume(buffer_.size());
  readNext(kReadPiece);
}

void SocketSession::sendText(std::string text) { send(std::make_shared<const std::string>(std::move(text)), false); }

void SocketSession::send(Message data, bool binary) {
  net::post(ws_.get_executor(), [self = shared_from_this(), data = std::move(data), binary]() mutable {
    self->enqueue(std::move(data), binary);
  });
}

void SocketSession::enqueue(Message data, bool binary) {
  if (closed_ || closing_) return;
  if (queue_.size() >= limits_.maxQueuedMessages || queuedBytes_ + data->size() > limits_.maxQueuedBytes) {
    logLine("o outro lado não está lendo as mensagens; conexão descartada");
    dropNow();
    return;
  }
  queuedBytes_ += data->size();
  queue_.push_back(Outgoing{std::move(data), binary});
  writeNext();
}

void SocketSession::writeNext() {
  if (writing_ || closed_) return;
  if (queue_.empty()) {
    if (closing_) startClose();
    return;
  }
  writing_ = true;
  auto& front = queue_.front();
  ws_.binary(front.binary);
  // The handler holds the bytes too: a drop clears the queue while the write may still be using them.
  ws_.async_write(net::buffer(*front.data), [self = shared_from_this(), keep = front.data](
                                                beast::error_code ec, std::size_t n) { self->onWrite(ec, n); });
}

void SocketSession::onWrite(beast::error_code ec, std::size_t) {
  writing_ = false;
  if (ec) {
    dropNow();
    return;
  }
  if (queue_.empty()) return;  // dropped while the write was in flight
  queuedBytes_ -= queue_.front().data->size();
  queue_.pop_front();
  writeNext();
}

void SocketSession::closeAfterFlush() {
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->closing_ || self->closed_) return;
    self->closing_ = true;
    self->joinTimer_.cancel();
    if (!self->writing_ && self->queue_.empty()) self->startClose();
  });
}

void SocketSession::startClose() {
  if (closed_ || writing_ || !queue_.empty()) return;
  closed_ = true;
  ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code ec) {
    if (ec) self->dropNow();
  });
}

void SocketSession::drop() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->dropNow(); });
}

void SocketSession::dropNow() {
  closed_ = true;
  closing_ = true;
  queue_.clear();
  queuedBytes_ = 0;
  joinTimer_.cancel();
  deadline_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

void SocketSession::setDeadline(std::chrono::milliseconds delay, std::function<void()> fn) {
  net::post(ws_.get_executor(), [self = shared_from_this(), delay, fn = std::move(fn)]() mutable {
    if (self->closed_) return;
    self->deadline_.expires_after(delay);  // cancels the last one's wait
    self->deadline_.async_wait([fn = std::move(fn)](beast::error_code ec) {
      if (!ec) fn();
    });
  });
}

void SocketSession::clearDeadline() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->deadline_.cancel(); });
}

void SocketSession::markJoined() {
  joined_ = true;
  joinTimer_.cancel();
}

}  // namespace relay
