/*
 * Runs a WebSocket stream on a private io thread and lets blocking callers drive it. Connecting,
 * sending and closing are posted to that thread as handlers, and the caller then waits on a
 * promise or on the condition variable. Received messages travel the other way: the read loop puts
 * them in an inbox under the mutex, and readers take them out. The stream, resolver, read buffer
 * and outbox are used only on the io thread and so need no lock, while the inbox and the
 * connection's state are shared and do.
 */
#include "common/ws_client.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace ws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::optional<Url> parseUrl(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  url.remove_prefix(scheme.size());
  auto slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  Url out;
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (!out.target.empty() && out.target[0] == '?') out.target = "/" + out.target;
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  } else {
    out.host = std::string(authority);
    out.port = "80";
  }
  // The limit of five characters also keeps std::stoi below from overflowing: digits alone reach
  // at most 99999, which the range check then refuses.
  if (out.host.empty() || out.port.empty() || out.port.size() > 5) return std::nullopt;
  for (char c : out.port)
    if (c < '0' || c > '9') return std::nullopt;
  if (std::stoi(out.port) > 65535) return std::nullopt;
  return out;
}

// Handlers hold a shared pointer to this object, so the stream and buffers they use outlive the
// operation in progress.
struct Client::Impl : std::enable_shared_from_this<Impl> {
  net::io_context ioc;
  // Keeps run() from returning while nothing is pending, as between construction and the first
  // connect.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  websocket::stream<beast::tcp_stream> ws{ioc};
  tcp::resolver resolver{ioc};
  beast::flat_buffer buffer;

  struct Outgoing {
    bool binary;
    std::string data;
    std::promise<bool> done;
  };
  std::deque<std::shared_ptr<Outgoing>> outbox;  // touched only on the io thread
  bool writing = false;

  // Guards the inbox, both flags and the close code and reason; cv is notified when a message
  // arrives or the connection ends.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> inbox;
  bool open = false;
  bool ended = false;
  int closeCode = 0;
  std::string closeReason;

  void start() {
    thread = std::thread([this] { ioc.run(); });
  }

  // The first call wins, so a read, a write and a close that all fail record one ending. The code
  // and reason are taken only after a closing handshake; with any other error the code stays 0.
  void finish(const beast::error_code& ec) {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    open = false;
    if (ec == websocket::error::closed) {
      closeCode = ws.reason().code;
      closeReason = std::string(ws.reason().reason.c_str());
    }
    cv.notify_all();
  }

  void readLoop() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->finish(ec);
        return;
      }
      Message m{!self->ws.got_text(), beast::buffers_to_string(self->buffer.data())};
      // The next read appends to this buffer, so without emptying it each message would begin with
      // the ones before it.
      self->buffer.consume(self->buffer.size());
      {
        std::lock_guard lock(self->mu);
        self->inbox.push_back(std::move(m));
        self->cv.notify_all();
      }
      self->readLoop();
    });
  }

  // Beast allows one write at a time on a stream, so the flag holds back later messages until the
  // completion handler calls this again. The message type is set here for the same reason: it
  // applies to the stream, not to a queued message.
  void writeNext() {
    if (writing || outbox.empty()) return;
    writing = true;
    auto out = outbox.front();
    ws.binary(out->binary);
    ws.async_write(net::buffer(out->data), [self = shared_from_this(), out](beast::error_code ec, std::size_t) {
      self->writing = false;
      self->outbox.pop_front();
      out->done.set_value(!ec);
      if (ec) {
        // Fail everything still queued: the stream cannot carry it any more.
        for (auto& rest : self->outbox) rest->done.set_value(false);
        self->outbox.clear();
        self->finish(ec);
        return;
      }
      self->writeNext();
    });
  }
};

Client::Client() : impl_(std::make_shared<Impl>()) { impl_->start(); }

Client::~Client() {
  auto impl = impl_;
  net::post(impl->ioc, [impl] {
    beast::error_code ignored;
    beast::get_lowest_layer(impl->ws).socket().close(ignored);
    impl->resolver.cancel();
  });
  // Released after the close has been posted: with nothing pending, run() could otherwise return
  // before executing it.
  impl->work.reset();
  // Everything pending completes with an error once the socket is closed; then run() returns.
  if (impl->thread.joinable()) impl->thread.join();
}

peer::Status Client::connect(const std::string& url, std::chrono::milliseconds timeout) {
  return connect(url, timeout, Options{});
}

// Resolve, TCP connect and handshake run as a chain of handlers, and whichever step ends the chain
// fulfils the promise: an empty string means success, anything else is the error text.
peer::Status Client::connect(const std::string& url, std::chrono::milliseconds timeout,
                                                 const Options& options) {
  auto parsed = parseUrl(url);
  if (!parsed) return std::unexpected("not a ws:// URL: " + url);
  auto impl = impl_;
  auto result = std::make_shared<std::promise<std::string>>();
  auto future = result->get_future();
  net::post(impl->ioc, [impl, parsed = *parsed, options, result] {
    impl->resolver.async_resolve(parsed.host, parsed.port, [impl, parsed, options, result](
                                                               beast::error_code ec, tcp::resolver::results_type rs) {
      if (ec) return result->set_value("resolve: " + ec.message());
      beast::get_lowest_layer(impl->ws).async_connect(rs, [impl, parsed, options, result](
                                                              beast::error_code connectEc, tcp::endpoint) {
        if (connectEc) return result->set_value("connect: " + connectEc.message());
        // The websocket stream brings its own timeouts, set on the next line; a deadline left on
        // the TCP layer would interfere with them.
        beast::get_lowest_layer(impl->ws).expires_never();
        impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        impl->ws.read_message_max(options.maxMessage);
        impl->ws.async_handshake(parsed.host + ":" + parsed.port, parsed.target,
                                 [impl, options, result](beast::error_code handshakeEc) {
                                   if (handshakeEc) return result->set_value("handshake: " + handshakeEc.message());
                                   {
                                     std::lock_guard lock(impl->mu);
                                     // Set before the promise is fulfilled, so a send made right
                                     // after connect returns is not refused.
                                     impl->open = true;
                                   }
                                   if (options.autoRead) impl->readLoop();
                                   result->set_value("");
                                 });
      });
    });
  });
  if (future.wait_for(timeout) != std::future_status::ready) {
    net::post(impl->ioc, [impl] {
      beast::error_code ignored;
      beast::get_lowest_layer(impl->ws).socket().close(ignored);
      impl->resolver.cancel();
    });
    // Waits for the interrupted step to report through the promise before the connection is marked
    // as ended.
    future.wait();
    std::lock_guard lock(impl->mu);
    impl->ended = true;
    impl->cv.notify_all();
    return std::unexpected("timed out connecting to " + url);
  }
  std::string error = future.get();
  if (error.empty()) return {};
  {
    // Never connected: reads report the end at once rather than waiting for messages that cannot come.
    std::lock_guard lock(impl->mu);
    impl->ended = true;
    impl->cv.notify_all();
  }
  return std::unexpected(error);
}

// The data is copied because the message may outlive this call: after a timeout it stays queued
// and may still be written, so false does not prove that the peer got nothing.
bool Client::send(bool binary, std::string_view data, std::chrono::milliseconds timeout) {
  auto impl = impl_;
  auto out = std::make_shared<Client::Impl::Outgoing>();
  out->binary = binary;
  out->data.assign(data);
  auto future = out->done.get_future();
  net::post(impl->ioc, [impl, out] {
    {
      std::lock_guard lock(impl->mu);
      // Checked on the io thread, where finish() also runs after a failed read or write, so
      // nothing joins the outbox once the connection has ended.
      if (!impl->open) {
        out->done.set_value(false);
        return;
      }
    }
    impl->outbox.push_back(out);
    impl->writeNext();
  });
  if (future.wait_for(timeout) != std::future_status::ready) return false;
  return future.get();
}

bool Client::sendText(std::string_view text, std::chrono::milliseconds timeout) {
  return send(false, text, timeout);
}

bool Client::sendBinary(std::string_view bytes, std::chrono::milliseconds timeout) {
  return send(true, bytes, timeout);
}

ReadResult Client::read(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Messages are looked at before the end flag, so those that arrived before a close are still
  // delivered. If neither is present, the result keeps its default status, timeout.
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || impl_->ended; });
  ReadResult r;
  if (!impl_->inbox.empty()) {
    r.status = ReadStatus::message;
    r.message = std::move(impl_->inbox.front());
    impl_->inbox.pop_front();
  } else if (impl_->ended) {
    r.status = ReadStatus::closed;
    r.closeCode = impl_->closeCode;
    r.closeReason = impl_->closeReason;
  }
  return r;
}

void Client::close(std::chrono::milliseconds timeout) {
  auto impl = impl_;
  net::post(impl->ioc, [impl] {
    {
      std::lock_guard lock(impl->mu);
      if (!impl->open) return;
    }
    impl->ws.async_close(websocket::close_code::normal, [impl](beast::error_code ec) {
      // A successful close has no error, so the closed code is passed instead to make finish()
      // record the peer's code and reason.
      impl->finish(ec ? ec : beast::error_code(websocket::error::closed));
    });
  });
  std::unique_lock lock(impl->mu);
  // A client that never connected is not open and returns at once. When the peer does not answer
  // in time, the socket is closed without it.
  if (!impl->cv.wait_for(lock, timeout, [&] { return impl->ended || !impl->open; })) {
    lock.unlock();
    net::post(impl->ioc, [impl] {
      beast::error_code ignored;
      beast::get_lowest_layer(impl->ws).socket().close(ignored);
    });
  }
}

bool Client::isOpen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open && !impl_->ended;
}

}  // namespace ws
