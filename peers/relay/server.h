#pragma once
// The relay's listener on 127.0.0.1 and its HTTP connections. A connection reads one request at a time;
// a WebSocket upgrade on "/remote/viewer" or "/remote/agent" hands the socket to a SocketSession, every
// other request goes to the REST API on a worker pool (password hashing is slow on purpose and must not
// hold up the sockets), and its reply is written back in order.
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "relay/api.h"
#include "relay/hub.h"
#include "common/result.h"
#include "relay/socket_session.h"

namespace relay {

class Server {
 public:
  Server(boost::asio::io_context& ioc, boost::asio::thread_pool& workers, Api& api, Hub& hub, SocketLimits limits);
  // Binds 127.0.0.1:port (0: a free port) and listens; the port actually bound.
  Result<std::uint16_t> listen(std::uint16_t port);
  // Starts accepting connections.
  void start();

 private:
  void accept();
  boost::asio::io_context& ioc_;
  boost::asio::thread_pool& workers_;
  Api& api_;
  Hub& hub_;
  SocketLimits limits_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace relay
