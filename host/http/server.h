#pragma once
// The host's HTTP/1.1 server on a TCP listener: the connections and their state. What it writes around a
// reply is in framing.h, the body it keeps in capped_body.h, the threads that run handlers in task_pool.h.
//
// - Every request runs its handler on a task of its own, so a slow handler – a proxy call may wait 55 s –
//   never holds up another request. At most `maxTasks` handlers run at once; a request beyond them gets
//   a plain-text 503 and its connection is closed. Requests that wait on a peer outside (`waitsOnPeer`)
//   draw on a budget of their own, `maxPeerTasks`, so that however many of those hang, every other
//   request still finds a task.
// - Every wait has a deadline. A request's header must arrive within `headerTimeout` of the first byte we
//   wait for (the accept, or the first byte of the next request on a kept-alive connection); its body,
//   as far as it is read, within `bodyTimeout` of the header; the reply must be taken within
//   `writeTimeout`; a kept-alive connection with no request under way is closed after `idleTimeout`. A
//   connection that misses one is dropped. Only a running handler has no deadline here (it has its own).
// - At most `maxConnections` are open. A connection beyond them takes the place of one that is only
//   waiting: one closing down, else the one idle the longest, else the one that began its request or
//   reply the longest ago. Connections that have carried a request of a known client (`known`) go only
//   when no other can. A connection whose handler runs is never dropped; when every one is, the new
//   connection is closed at once.
// - Headers larger than `headerLimit` get 431 and the connection is closed; a malformed request line,
//   header or percent-escape in the path, or a Transfer-Encoding that does not end in chunked, gets a
//   plain 400 and the connection is closed.
// - Of a body, no more is read than the request's route can use (`bodyLimit`): that much lands in
//   Request::body, and when the body is longer, Request::bodyTruncated is set, the request is handled at
//   once with what was read, and the connection is closed after the reply (unread bytes are drained for a
//   moment first, so that closing does not reset the connection and take the reply with it).
// - Request::cancel is raised when the client's connection closes while its handler runs, and for every
//   request in flight when the server is closed.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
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
  // system chooses). Only loopback addresses are bound: a wildcard, a network address or a name that
  // resolves to none of this machine's loopback addresses is refused. The failure is a one-line description.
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
    // The pages send small JSON bodies at loopback speed; ten seconds is plenty even for a machine that
    // is very busy, and short enough that a stalled body soon gives its place back.
    std::chrono::milliseconds bodyTimeout{10000};
    std::chrono::milliseconds writeTimeout{30000};
    // Longer than the pages' 30 s ping, so that the console's connection is reused rather than closed
    // just as the next ping goes out; idle connections beyond the cap go sooner (see maxConnections).
    std::chrono::milliseconds idleTimeout{60000};
    // A browser keeps at most six connections to one host name for all of a technician's windows; 256
    // leaves ample room while a client that opens sockets without end cannot run the host out of file
    // descriptors (1,024 on many systems), which would leave the console unanswered.
    std::size_t maxConnections = 256;
    // Whether a request comes from a client the server knows (for the host: a page with the local key).
    // Its connection is dropped for a new one only when every other connection is in use, so that a
    // client who opens connections without end makes room among its own. Unset: no client is known.
    std::function<bool(const Request& head)> known;
    // Browsers send a few KiB of headers; 64 KiB leaves room for large cookies without letting a client
    // make us buffer without end.
    std::size_t headerLimit = 64 * 1024;
    // How many bytes of a request's body its route can use, decided on the request's head (the body is
    // still empty). When unset, every request may bring `defaultBodyLimit` bytes.
    std::function<std::size_t(const Request& head)> bodyLimit;
    std::size_t defaultBodyLimit = 64 * 1024;
    // A browser opens at most six connections to one host name, so the pages of one technician keep a
    // dozen requests in flight at the very most; 64 leaves room for many windows while a client that
    // floods the port cannot make the host start a thread per connection.
    std::size_t maxTasks = 64;
    // Requests whose handlers wait on a peer outside (for the host: the relay proxy's calls, which may
    // hang for their whole time limit) run within `maxPeerTasks` of their own rather than within
    // maxTasks: a peer that stalls then turns away only the calls to it beyond that budget, and the pages,
    // their assets and the local endpoints are answered all the while. Unset: every request draws on
    // maxTasks.
    std::function<bool(const Request& head)> waitsOnPeer;
    std::size_t maxPeerTasks = 64;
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
