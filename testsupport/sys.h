#pragma once
// The few system calls of the test helpers that differ between systems: loopback TCP sockets and the
// environment. A socket is an int, -1 for none. sys_posix.cpp and sys_windows.cpp implement
// them; the build picks one.
#include <cstddef>
#include <string>

namespace testsupport::sock {

// A socket bound to 127.0.0.1 on a free port and listening; -1 on failure. `port` receives the port.
int listenLoopback(int& port);
// A connected socket to an IPv4 or IPv6 address ("127.0.0.1", "::1"); -1 when nothing accepts there.
int connectTo(const std::string& ip, int port);
// The next accepted connection (with TCP_NODELAY set); -1 once the listener is shut down.
int accept(int listener);
// Bytes sent (possibly fewer than n), or -1 when the connection is gone or the socket has been shut down
// (never a signal).
long send(int fd, const char* data, std::size_t n);
// Bytes received, 0 at the end of the stream, -1 on failure.
long recv(int fd, char* data, std::size_t n);
// Waits up to `ms` for bytes or a hang-up: 1 ready, 0 nothing in time, -1 failure.
int waitReadable(int fd, int ms);
// Once waitReadable said ready: true when the peer closed the connection (or it failed), false when
// bytes are waiting.
bool peerClosed(int fd);
// Shuts both directions down, which wakes a thread blocked on the socket.
void shutdownBoth(int fd);
void close(int fd);

}  // namespace testsupport::sock

namespace testsupport {

// Changes the test process's environment (for what it starts and for the code under test).
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);

}  // namespace testsupport
