#include "relay_stub.h"

#include <memory>
#include <string_view>

namespace relaystub {
namespace {

std::mutex mu;
std::optional<platform::HttpRequest> last;
unsigned issued = 0;

// What the real client refuses to send: anything but visible ASCII in the address.
bool sendable(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  for (unsigned char c : url)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

}  // namespace

std::optional<platform::HttpRequest> take() {
  std::lock_guard lock(mu);
  auto out = std::move(last);
  last.reset();
  return out;
}

TokenStore memoryTokens() {
  struct Held {
    std::mutex mu;
    std::string token;
  };
  auto held = std::make_shared<Held>();
  return {
      [held] {
        std::lock_guard lock(held->mu);
        return held->token;
      },
      [held](const std::string& t) {
        std::lock_guard lock(held->mu);
        held->token = t;
      },
      [held] {
        std::lock_guard lock(held->mu);
        held->token.clear();
      },
  };
}

// The relay's side of each call, as the development relay would answer it, with the turns that a real
// relay may take, each chosen by a word in the page's body so that an input always meets the same relay:
// a 401 for a token it no longer knows, no answer at all, a reply that is not JSON, a code check without
// a token, or with a token that could break a header.
platform::HttpResult send(const platform::HttpRequest& r) {
  using platform::HttpError;
  using platform::HttpReply;
  unsigned n;
  {
    std::lock_guard lock(mu);
    last = r;
    n = ++issued;
  }
  if (!sendable(r.url)) return std::unexpected(HttpError::BadUrl);
  if (r.cancel && r.cancel->cancelled()) return std::unexpected(HttpError::Cancelled);
  std::string_view url = r.url;
  std::string_view body = r.body ? std::string_view(*r.body) : std::string_view();
  HttpReply reply;
  reply.status = 200;
  reply.contentType = "application/json; charset=utf-8";
  reply.bodyComplete = true;
  if (url.ends_with("/api/auth/verify")) {
    if (body.find("no-token") != std::string_view::npos) reply.body = R"({"email":"a@x.test","org":"X"})";
    else if (body.find("bad-token") != std::string_view::npos) reply.body = "{\"token\":\"a\\r\\nX: y\",\"org\":7}";
    else reply.body = R"({"token":"tok-)" + std::to_string(n) + R"(","email":"a@x.test","org":"Empresa \u00c7"})";
  } else if (body.find("relay-401") != std::string_view::npos) {
    reply.status = 401;
    reply.body = R"({"error":"Sua sessão expirou."})";
  } else if (body.find("relay-down") != std::string_view::npos) {
    return std::unexpected(HttpError::Connect);
  } else if (body.find("not-json") != std::string_view::npos) {
    reply.contentType = "text/html";
    reply.body = "<html>not json</html>";
  } else if (url.ends_with("/api/devices")) {
    reply.body = R"([{"id":"123456789012","name":"<b>PC</b>","online":true}])";
  } else {
    reply.body = R"({})";
  }
  if (reply.body.size() > r.maxBody) {
    reply.body.resize(r.maxBody);
    reply.bodyComplete = false;
  }
  return reply;
}

}  // namespace relaystub
