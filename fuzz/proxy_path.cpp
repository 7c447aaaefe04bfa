// The proxy's path re-escaping: the page's path, as the route table decoded it, goes to the relay escaped
// again. Whatever the path, the address sent must lie below the relay's "/api/", hold no query, fragment
// or character that could end the request line, decode back to exactly the page's path, and hold no "."
// or ".." segment; a path that cannot be sent so is refused with 400 and never reaches the relay.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app.h"
#include "http/message.h"
#include "proxy.h"
#include "relay_stub.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static App& app = *[] {
    auto* a = new App();
    a->send = relaystub::send;
    a->tokens = relaystub::memoryTokens();
    return a;
  }();
  app.relay = "wss://relay.example/remote";
  const std::string base = "https://relay.example/remote";

  http::Request r;
  r.method = size > 0 && data[0] & 1 ? "POST" : "GET";
  // Every path the route table hands the proxy starts with "/api/".
  r.path = "/api/" + std::string(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);
  http::Response w;
  relaystub::take();
  proxy(app, r, w);
  auto sent = relaystub::take();
  if (!sent) {
    if (w.status != 400) std::abort();  // neither sent nor refused
    return 0;
  }
  const std::string& url = sent->url;
  if (!url.starts_with(base + "/api/")) std::abort();
  std::string path = url.substr(base.size()), decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '?' || c == '#' || c <= ' ' || c >= 0x7f) std::abort();
    if (c != '%') {
      decoded += static_cast<char>(c);
      continue;
    }
    if (i + 2 >= path.size() || hexValue(path[i + 1]) < 0 || hexValue(path[i + 2]) < 0) std::abort();
    decoded += static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
    i += 2;
  }
  if (decoded != r.path) std::abort();
  // A "." or ".." segment, written plainly or escaped, would climb out of "/api/" once normalised.
  for (std::size_t start = 0; start <= decoded.size();) {
    auto end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view seg(decoded.data() + start, end - start);
    if (seg == "." || seg == "..") std::abort();
    start = end + 1;
  }
  return 0;
}
