#pragma once
// One WebSocket connection of a viewer or an agent: the read loop, the write queue and the close. What the
// messages mean is the hub's business; this class only moves them.
//
// Every member runs on the connection's strand. send* and close* may be called from any thread: they post
// to the strand. One write is in flight at a time; the queue behind it is bounded, and a peer that lets it
// overflow (it stopped reading) is dropped instead of growing the relay's memory.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace relay {

class Hub;

struct SocketLimits {
  std::size_t maxText = 64 * 1024;              // join, hello and the key exchange are far smaller
  std::size_t maxBinary = 32 * 1024 * 1024;     // a sealed frame or file piece with room to spare
  std::size_t maxQueuedBytes = 64 * 1024 * 1024;
  std::size_t maxQueuedMessages = 4096;
  std::chrono::milliseconds joinTimeout{15000};  // for the first message: join or hello
  std::chrono::seconds idleTimeout{60};          // pings keep a quiet but live peer open
};

class SocketSession : public std::enable_shared_from_this<SocketSession> {
 public:
  enum class Role { viewer, agent };
  using Message = std::shared_ptr<const std::string>;

  SocketSession(boost::asio::ip::tcp::socket&& socket, Hub& hub, Role role, const SocketLimits& limits);
  ~SocketSession();

  // Completes the upgrade that `request` asked for, then reads until the connection ends.
  void run(boost::beast::http::request<boost::beast::http::string_body> request);

  Role role() const { return role_; }
  std::uint64_t serial() const { return serial_; }

  void sendText(std::string text);
  void send(Message data, bool binary);
  // Closes once every queued message has been written; messages read after this are ignored.
  void closeAfterFlush();
  // Closes at once, dropping whatever is queued.
  void drop();
  // The first message was accepted: stops the join timer. Called by the hub on this session's strand.
  void markJoined();
  // A join or hello was accepted once on this connection; read on the session's strand.
  bool joined() const { return joined_; }
  // Runs `fn` on the session's strand after `delay`, unless the connection ends first. One deadline at a
  // time: a new one replaces the last. A deadline that fired just before it was cleared may still run,
  // so `fn` checks that what it guards still holds.
  void setDeadline(std::chrono::milliseconds delay, std::function<void()> fn);
  void clearDeadline();

 private:
  struct Outgoing {
    Message data;
    bool binary;
  };
  void onAccept(boost::beast::error_code ec);
  void readNext(std::size_t piece);
  void onRead(boost::beast::error_code ec, std::size_t bytes);
  void enqueue(Message data, bool binary);
  void writeNext();
  void onWrite(boost::beast::error_code ec, std::size_t bytes);
  void startClose();
  void dropNow();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  Hub& hub_;
  Role role_;
  SocketLimits limits_;
  std::uint64_t serial_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer joinTimer_;
  boost::asio::steady_timer deadline_;
  std::deque<Outgoing> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;  // closeAfterFlush was asked
  bool closed_ = false;   // the close frame went out or the socket is gone
  bool joined_ = false;
};

}  // namespace relay
