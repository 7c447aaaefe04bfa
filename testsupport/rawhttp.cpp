#include "rawhttp.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "sys.h"
#include "text.h"

namespace testsupport {

std::optional<std::string> RawResponse::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

int RawResponse::count(const std::string& name) const {
  int n = 0;
  for (auto& [k, v] : headers)
    if (iequals(k, name)) ++n;
  return n;
}

RawConnection::RawConnection(int port, const std::string& host) {
  fd_ = sock::connectTo(host, port);
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) sock::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    long n = sock::send(fd_, bytes.data() + off, bytes.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int r = sock::waitReadable(fd_, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char tmp[65536];
    long n = sock::recv(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

std::optional<RawResponse> RawConnection::read(bool head, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  RawResponse r;
  std::string headText = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  r.raw = headText + "\r\n\r\n";
  size_t lineEnd = headText.find("\r\n");
  r.statusLine = headText.substr(0, lineEnd);
  if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
  size_t pos = lineEnd == std::string::npos ? headText.size() : lineEnd + 2;
  while (pos < headText.size()) {
    size_t e = headText.find("\r\n", pos);
    if (e == std::string::npos) e = headText.size();
    std::string line = headText.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      size_t b = value.find_first_not_of(" \t");
      value = b == std::string::npos ? "" : value.substr(b);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = e + 2;
  }
  bool noBody = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (noBody) return r;
  auto te = r.header("Transfer-Encoding");
  auto cl = r.header("Content-Length");
  if (te && iequals(*te, "chunked")) {
    for (;;) {
      size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
      size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
      buf_.erase(0, le + 2);
      while (buf_.size() < n + 2)
        if (!fill(deadline)) return std::nullopt;
      r.body.append(buf_, 0, n);
      buf_.erase(0, n + 2);
      if (n == 0) break;
    }
  } else if (cl) {
    size_t n = std::stoul(*cl);
    while (buf_.size() < n)
      if (!fill(deadline)) return std::nullopt;
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
  } else {
    while (fill(deadline)) {
    }
    r.body = buf_;
    buf_.clear();
  }
  r.raw += r.body;
  return r;
}

bool RawConnection::closedByPeer(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int r = sock::waitReadable(fd_, static_cast<int>(left.count()));
    if (r == 0) return false;
    char tmp[4096];
    long n = sock::recv(fd_, tmp, sizeof tmp);
    if (n <= 0) return true;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

std::optional<RawResponse> rawRequest(int port, const std::string& request, bool head,
                                      std::chrono::milliseconds timeout) {
  RawConnection c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.read(head, timeout);
}

std::string buildRequest(const std::string& method, const std::string& target, int port,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body, const std::optional<std::string>& host) {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  r += "Host: " + (host ? *host : "127.0.0.1:" + std::to_string(port)) + "\r\n";
  for (auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n\r\n";
  return r + body;
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    RawConnection c(port);
    if (c.connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testsupport
