#pragma once
// The host's HTTP/1.1 server on a TCP listener: the connections and their state. What it writes around a
// reply is in framing.h, the body it keeps in capped_body.h, the threads that run handlers in task_pool.h.
//
// - Every request runs its handler on a task of its own, so a slow handler – a proxy call may wait 55 s –
//   never holds up another request. At most `maxTasks` handlers run at once; a request beyond them gets
//   a plain-text 503 and its connection is closed.
// - A request's header must arrive within `headerTimeout` of the first byte we wait for (the accept, or
//   the first byte of the next request on a kept-alive connection); a connection that dawdles is dropped.
//   There is no other time limit: bodies and idle kept-alive connections may take as long as they like.
// - Headers larger than `headerLimit` get 431 and the connection is closed; a malformed request line,
//   header or percent-escape in the path gets a plain 400 and the connection is closed.
// - The first `bodyKeep` bytes of a body land in Request::body; the rest is read and dropped
//   (Request::bodyTruncated), so the client is never cut off in mid-send.
// - Request::cancel is raised when the client's connection closes while its handler runs, and for every
//   request in flight when the server is closed.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"

namespace http {

// An open TCP listener. Opened before serving, so that a client that connects early waits in the listen
// queue rather than being refused.
class Listener {
 public:
  // `address` is "host:port": an IP address ("[v6]" in brackets) or a name, and a port (0: one that the
  // system chooses). The failure is a one-line description.
  static std::expected<std::unique_ptr<Listener>, std::string> open(const std::string& address);
  ~Listener();

  // The address actually bound, "IP:PORT" ("[v6]:PORT"), with the chosen port.
  std::string address() const;
  unsigned short port() const;

  struct Impl;

 private:
  Listener();
  std::unique_ptr<Impl> impl_;
  friend class Server;
};

class Server {
 public:
  struct Options {
    std::chrono::milliseconds headerTimeout{5000};
    // Browsers send a few KiB of headers; 64 KiB leaves room for large cookies without letting a client
    // make us buffer without end.
    std::size_t headerLimit = 64 * 1024;
    std::size_t bodyKeep = 1 << 20;
    // A browser opens at most six connections to one host name, so the pages of one technician keep a
    // dozen requests in flight at the very most; 64 leaves room for many windows while a client that
    // floods the port cannot make the host start a thread per connection.
    std::size_t maxTasks = 64;
    // A task's thread that has had nothing to do for this long ends.
    std::chrono::milliseconds taskIdle{30000};
  };

  Server(Handler handler, Options options);
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listener on the calling thread until close(). Returns empty text when it ended through
  // close(), else the error that ended it (the listener is then closed too).
  std::string serve(std::unique_ptr<Listener> listener);

  // Closes the listener and every open connection at once, without waiting for requests in progress, and
  // raises their cancel. Safe from any thread, also before serve() and more than once.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace http
