#include "upstream.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "sys.h"
#include "text.h"

namespace testsupport {

namespace http = boost::beast::http;

namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

// Generous limits: the tests send large bodies on purpose and must see them whole.
constexpr std::uint32_t kHeaderLimit = 1u << 20;
constexpr std::uint64_t kBodyLimit = 64u << 20;

}  // namespace

std::optional<std::string> UpstreamRequest::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

int UpstreamRequest::count(const std::string& name) const {
  int n = 0;
  for (auto& [k, v] : headers)
    if (iequals(k, name)) ++n;
  return n;
}

// ---- exchange ----------------------------------------------------------------------------------------

bool UpstreamExchange::write(std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    if (server_.stopping()) return false;
    long n = sock::send(fd_, bytes.data() + off, bytes.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool UpstreamExchange::reply(int status, std::string_view body,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  head += body;
  return write(head);
}

bool UpstreamExchange::sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(server_.mu_);
  return !server_.cv_.wait_for(lock, d, [&] { return server_.stopping_; });
}

bool UpstreamExchange::waitForPeerClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!server_.stopping()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int r = sock::waitReadable(fd_, static_cast<int>(std::min<long long>(left.count(), 50)));
    if (r <= 0) continue;
    if (sock::peerClosed(fd_)) {
      close_ = true;
      server_.notePeerClosed();
      return true;
    }
    // Bytes of a further request: not a close. Let them wait without spinning.
    sleep(std::chrono::milliseconds(10));
  }
  return false;
}

// ---- server ------------------------------------------------------------------------------------------

Upstream::Upstream() : Upstream([](UpstreamExchange& ex) { ex.reply(200, "{}"); }) {}

Upstream::Upstream(Script script) : script_(std::move(script)) {
  listenFd_ = sock::listenLoopback(port_);
  if (listenFd_ < 0) throw std::runtime_error("upstream: socket/bind/listen");
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

Upstream::~Upstream() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) sock::shutdownBoth(fd);
    sock::shutdownBoth(listenFd_);
  }
  cv_.notify_all();
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  sock::close(listenFd_);
}

std::string Upstream::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Upstream::setScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<UpstreamRequest> Upstream::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool Upstream::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

int Upstream::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int Upstream::closedByPeer() const {
  std::lock_guard lock(mu_);
  return closedByPeer_;
}

bool Upstream::waitForClosedByPeer(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closedByPeer_ >= n; });
}

bool Upstream::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void Upstream::notePeerClosed() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // our own shutdown, not the client's doing
    ++closedByPeer_;
  }
  cv_.notify_all();
}

void Upstream::acceptLoop() {
  for (;;) {
    int fd = sock::accept(listenFd_);
    if (fd < 0) return;  // shut down
    std::lock_guard lock(mu_);
    if (stopping_) {
      sock::close(fd);
      return;
    }
    fds_.push_back(fd);
    int connection = ++accepted_;
    threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void Upstream::serve(int fd, int connection) {
  std::string buf;
  bool open = true;
  while (open) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    parser.eager(true);

    bool parsed = false;
    while (!parsed) {
      if (!buf.empty()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
        buf.erase(0, used);
        if (ec == http::error::need_more) ec = {};
        if (ec) {
          std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          sock::send(fd, bad.data(), bad.size());
          open = false;
          break;
        }
        if (parser.is_done()) {
          parsed = true;
          break;
        }
        if (used > 0 && !buf.empty()) continue;
      }
      char tmp[65536];
      long n = sock::recv(fd, tmp, sizeof tmp);
      if (n <= 0) {
        notePeerClosed();
        open = false;
        break;
      }
      buf.append(tmp, static_cast<size_t>(n));
    }
    if (!parsed) break;

    auto& msg = parser.get();
    UpstreamRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = msg.body();
    req.connection = connection;
    bool keepAlive = msg.keep_alive();

    Script script;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      script = script_;
    }
    cv_.notify_all();

    UpstreamExchange ex(*this, fd, std::move(req));
    script(ex);
    if (ex.close_ || !keepAlive || stopping()) open = false;
  }

  {
    std::lock_guard lock(mu_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  }
  sock::close(fd);
}

int closedPort() {
  int port;
  {
    Upstream u;
    port = u.port();
  }
  return port;
}

std::string patternedText(std::size_t n) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

}  // namespace testsupport
