// Loopback sockets (Winsock) and the environment on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "sys.h"

namespace testsupport::sock {
namespace {

void startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Socket handles fit in 32 bits (Windows keeps handles sign-extendable for 32-bit processes).
SOCKET s(int fd) { return static_cast<SOCKET>(fd); }
int fdOf(SOCKET h) { return h == INVALID_SOCKET ? -1 : static_cast<int>(h); }

// Unlike POSIX systems, Windows does not wake a thread blocked in accept() when the listener is shut
// down. Blocking waits therefore run in short slices and end once their socket has been shut down here.
std::mutex shutMu;
std::set<int> shut;

bool isShut(int fd) {
  std::lock_guard lock(shutMu);
  return shut.count(fd) > 0;
}

// Waits until the socket is readable; false once it has been shut down or the wait failed.
bool waitOrShut(int fd) {
  for (;;) {
    if (isShut(fd)) return false;
    WSAPOLLFD p{};
    p.fd = s(fd);
    p.events = POLLRDNORM;
    int r = WSAPoll(&p, 1, 50);
    if (r == SOCKET_ERROR) return false;
    if (r > 0) return !isShut(fd);
  }
}

std::optional<std::wstring> wide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace

int listenLoopback(int& port) {
  startup();
  SOCKET h = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (h == INVALID_SOCKET) return -1;
  // No SO_REUSEADDR: on Windows it would let the socket share a port that another one is using.
  BOOL exclusive = TRUE;
  setsockopt(h, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(h, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(h, 128) != 0) {
    closesocket(h);
    return -1;
  }
  int len = sizeof addr;
  getsockname(h, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fdOf(h);
}

int connectTo(const std::string& ip, int port) {
  startup();
  bool v6 = ip.find(':') != std::string::npos;
  SOCKET h = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (h == INVALID_SOCKET) return -1;
  sockaddr_storage addr{};
  int len;
  if (v6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<u_short>(port));
    inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<u_short>(port));
    inet_pton(AF_INET, ip.c_str(), &a4->sin_addr);
    len = sizeof *a4;
  }
  if (connect(h, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    closesocket(h);
    return -1;
  }
  return fdOf(h);
}

int accept(int listener) {
  for (;;) {
    if (!waitOrShut(listener)) return -1;
    SOCKET h = ::accept(s(listener), nullptr, nullptr);
    if (h != INVALID_SOCKET) {
      BOOL one = TRUE;
      setsockopt(h, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      return fdOf(h);
    }
    int e = WSAGetLastError();
    if (e != WSAEINTR && e != WSAECONNRESET) return -1;
  }
}

long send(int fd, const char* data, std::size_t n) {
  // A thread blocked in send() is not woken by a shutdown either, and under Wine a peer that stopped
  // reading may never close (its WinHTTP keeps the connection of a call it gave up): the stand-in relay
  // then never got past its reply. So the socket takes what it can without blocking, with waits in
  // slices in between, until it has taken something or has been shut down.
  u_long nonBlocking = 1, blocking = 0;
  if (ioctlsocket(s(fd), FIONBIO, &nonBlocking) != 0) return -1;
  int chunk = static_cast<int>(n > 1u << 30 ? 1u << 30 : n);
  long sent = -1;
  while (!isShut(fd)) {
    int r = ::send(s(fd), data, chunk, 0);
    if (r != SOCKET_ERROR) {
      sent = r;
      break;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) break;
    WSAPOLLFD p{};
    p.fd = s(fd);
    p.events = POLLWRNORM;
    if (WSAPoll(&p, 1, 50) == SOCKET_ERROR) break;
  }
  ioctlsocket(s(fd), FIONBIO, &blocking);
  return sent;
}

long recv(int fd, char* data, std::size_t n) {
  if (!waitOrShut(fd)) return -1;
  int chunk = static_cast<int>(n > 1u << 30 ? 1u << 30 : n);
  int r = ::recv(s(fd), data, chunk, 0);
  return r == SOCKET_ERROR ? -1 : r;
}

int waitReadable(int fd, int ms) {
  WSAPOLLFD p{};
  p.fd = s(fd);
  p.events = POLLRDNORM;
  int r = WSAPoll(&p, 1, ms);
  return r == SOCKET_ERROR ? -1 : (r > 0 ? 1 : 0);
}

bool peerClosed(int fd) {
  u_long waiting = 0;
  if (ioctlsocket(s(fd), FIONREAD, &waiting) != 0) return true;
  if (waiting > 0) return false;
  // Readable with nothing to read: the peer's end of the stream, or a reset.
  char c;
  int r = ::recv(s(fd), &c, 1, MSG_PEEK);
  return r <= 0;
}

void shutdownBoth(int fd) {
  {
    std::lock_guard lock(shutMu);
    shut.insert(fd);
  }
  ::shutdown(s(fd), SD_BOTH);
}

void close(int fd) {
  closesocket(s(fd));
  std::lock_guard lock(shutMu);
  shut.erase(fd);
}

}  // namespace testsupport::sock

namespace testsupport {

// Both the C runtime's copy and the process environment, which the Windows functions read. Names and
// values are UTF-8, as everywhere in the host.
void setEnv(const std::string& name, const std::string& value) {
  auto n = sock::wide(name), v = sock::wide(value);
  if (!n || !v || n->empty()) return;
  _wputenv_s(n->c_str(), v->c_str());
  SetEnvironmentVariableW(n->c_str(), v->c_str());
}

void unsetEnv(const std::string& name) {
  auto n = sock::wide(name);
  if (!n || n->empty()) return;
  _wputenv_s(n->c_str(), L"");
  SetEnvironmentVariableW(n->c_str(), nullptr);
}

}  // namespace testsupport
