// The host's request path from raw bytes: each input is what one client connection sends to the real
// server (parser, framing and connection handling), whose handler is the host's whole chain (loopback
// guard, route table, local-key gate, local endpoints, assets, the proxy), with relay_stub as the relay
// and its store in memory. The input's "@KEY@" becomes the local key, so that the fuzzer gets past the gate; the seeds
// (corpus/host_request/) show it the way.
//
// The connection is half-closed once the input is sent, and read to its end: a server that never ends
// the exchange shows as a libFuzzer timeout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app.h"
#include "http/server.h"
#include "relay_stub.h"
#include "routes.h"

namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef";

struct Host {
  App app;
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

Host* host;

void startHost() {
  host = new Host;
  host->app.send = relaystub::send;
  host->app.tokens = relaystub::memoryTokens();
  host->app.relay = "ws://127.0.0.1:9/remote";
  host->app.key = kKey;
  host->app.lastUI = MonoClock::now();
  auto listener = http::Listener::open("127.0.0.1:0");
  if (!listener) std::abort();
  host->port = (*listener)->port();
  http::Server::Options options;
  options.headerTimeout = std::chrono::milliseconds(2000);
  host->server = std::make_unique<http::Server>(routes(host->app), options);
  std::thread([l = std::move(*listener)]() mutable { host->server->serve(std::move(l)); }).detach();
}

std::string withKey(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = in.find("@KEY@"); at != std::string::npos; at = in.find("@KEY@", at + 48)) in.replace(at, 5, kKey);
  return in;
}

// A connection to the host. libFuzzer's timer (SIGALRM, for -timeout) may interrupt the calls here, with
// no restart: an interrupted connect goes on in the background, so it is made again on a new socket.
// Any other failure means that the server is gone, and says why.
int connectToHost() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(host->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int error = errno;
    close(fd);
    if (error != EINTR) {
      std::fprintf(stderr, "host_request: cannot connect to the host: %s\n", std::strerror(error));
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  startHost();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes = withKey(data, size);
  int fd = connectToHost();
  if (fd < 0) return 0;
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server has answered and closed already
    off += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  close(fd);
  return 0;
}
