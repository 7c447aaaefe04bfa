#include "proxy.h"

#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/reply.h"
#include "platform/platform.h"
#include "test_settings.h"
#include "textutil.h"

namespace {

constexpr std::string_view kAssistantPath = "/api/assistant";
constexpr std::string_view kVerifyPath = "/api/auth/verify";
constexpr std::string_view kLogoutPath = "/api/auth/logout";
constexpr std::string_view kAuthPrefix = "/api/auth/";

// Characters that may stand for themselves in a path segment (RFC 3986 pchar), plus the separator.
bool keepsInPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                       // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':  // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

// The page's path as the route table decoded it, escaped again for the relay, so that what the page
// wrote as data stays data: an escaped "?" or "#" must not start a query or a fragment upstream, and an
// escaped "%" must not start a second round of decoding. "/" stays a separator. A "." or ".." segment
// (reachable only through escapes, since the route table redirects plain ones) would climb out of
// "/api/" once the URL is normalised, so such a path cannot be forwarded at all.
std::optional<std::string> upstreamPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t segStart = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string_view seg = path.substr(segStart, i - segStart);
      if (seg == "." || seg == "..") return std::nullopt;
      segStart = i + 1;
    }
    if (i == path.size()) break;
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (keepsInPath(c)) out += static_cast<char>(c);
    else textutil::appendPercentEscape(out, c);
  }
  return out;
}

struct CodeCheckReply {
  std::string token, email, org;
};

// The code check's reply: a JSON object whose text members token, email and org are read, names matched
// without regard to letter case, a later member winning over an earlier one of the same name. Any other
// shape (not JSON, not an object, one of the three not text) is no reply to take a token from; a null
// member counts as absent.
std::optional<CodeCheckReply> parseCodeCheck(const std::string& body) {
  // The JSON reader refuses text that is not UTF-8; a relay that slips one bad byte into a name must still
  // sign the technician in (and must not see its token handed to the page), so each byte that starts no
  // well-formed sequence becomes U+FFFD first, as the reply writer does on the way out.
  auto doc = nlohmann::ordered_json::parse(textutil::withValidUtf8(body), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  CodeCheckReply out;
  for (auto& [name, value] : doc.items()) {
    std::string* field = nullptr;
    if (textutil::equalsIgnoreCase(name, "token")) field = &out.token;
    else if (textutil::equalsIgnoreCase(name, "email")) field = &out.email;
    else if (textutil::equalsIgnoreCase(name, "org")) field = &out.org;
    if (!field || value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    *field = value.get<std::string>();
  }
  return out;
}

void noConnection(http::Response& w) {
  w.status = 502;
  w.headers.set("Content-Type", "application/json");
  w.headers.remove("Cache-Control");
  w.body = "{\"error\":\"Sem conex\xC3\xA3o com o servidor.\"}\n";
}

// The relay answered, but with a reply that cannot be used.
void invalidReply(http::Response& w) {
  w.status = 502;
  w.headers.set("Content-Type", "application/json");
  w.headers.remove("Cache-Control");
  w.body = "{\"error\":\"Resposta inv\xC3\xA1lida do servidor.\"}\n";
}

}  // namespace

std::string apiBase(const std::string& relay) {
  std::string s = relay;
  if (s.starts_with("wss://")) s.replace(0, 6, "https://");
  else if (s.starts_with("ws://")) s.replace(0, 5, "http://");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

ProxyLimits proxyLimits() {
  ProxyLimits limits;
  if (auto given = testSettings().assistant) limits.assistant = *given;
  return limits;
}

void proxy(App& a, const http::Request& r, http::Response& w) { proxy(a, r, w, proxyLimits()); }

void proxy(App& a, const http::Request& r, http::Response& w, const ProxyLimits& limits) {
  // Signed out whatever happens next: the technician asked for it, and no failure below (a path that
  // cannot be forwarded, a relay that does not answer) may leave the host holding the token. The call
  // still carries it, so that the relay can end the sign-in on its side.
  std::string tok;
  {
    std::lock_guard lock(a.mu);
    tok = a.token;
    if (r.path == kLogoutPath) a.token.clear();
  }
  if (r.path == kLogoutPath) a.tokens.remove();

  auto path = upstreamPath(r.path);
  if (!path) {
    http::refuse(w, 400, "pedido inv\xC3\xA1lido");
    return;
  }

  platform::HttpRequest up;
  up.method = r.method;
  up.url = apiBase(a.relay) + *path;  // the page's query stays behind
  if (!r.body.empty()) up.body = r.body.substr(0, limits.requestBody);

  // Header rules, each on purpose:
  // - Content-Type is always JSON: every relay endpoint takes JSON, whatever the page claimed.
  // - Authorization carries the token that only the host holds; none while signed out.
  // - Nothing of the page's request is passed on: above all not X-Local-Key, which is the loopback
  //   pages' secret and means nothing to the relay; nor cookies, origins or the page's own Authorization.
  up.headers.push_back({"Content-Type", "application/json"});
  if (!tok.empty()) up.headers.push_back({"Authorization", "Bearer " + tok});

  up.timeout = r.path == kAssistantPath ? limits.assistant : limits.call;
  up.maxBody = limits.replyBody;
  // A redirect would carry the bearer token wherever the Location points; the relay never sends one.
  up.followRedirects = false;
  // The page's connection closing, or the server closing, abandons the call.
  up.cancel = r.cancel;

  auto res = a.send(up);
  if (!res && res.error() == platform::HttpError::BadUrl) {
    http::refuse(w, 400, "pedido inv\xC3\xA1lido");
    return;
  }
  if (!res) {
    noConnection(w);  // the held token stays: no reply says anything about it
    return;
  }

  std::string body = std::move(res->body);
  if (r.path == kVerifyPath && res->status == 200) {
    auto reply = parseCodeCheck(body);
    if (reply && !reply->token.empty() && !textutil::isVisibleAscii(reply->token)) {
      // A token that cannot travel in a header (a line break would end it and start a header of the
      // relay's choosing) would make every later call fail while the host counted as signed in: the
      // sign-in failed, and neither the token nor the relay's body, which holds it, goes anywhere.
      invalidReply(w);
      return;
    }
    if (reply && !reply->token.empty()) {
      {
        std::lock_guard lock(a.mu);
        a.token = reply->token;
      }
      a.tokens.save(reply->token);
      // The page learns who signed in, never the token.
      body = http::jsonText(nlohmann::json{{"email", reply->email}, {"org", reply->org}});
    }
  } else if (res->status == 401 && !tok.empty() && !std::string_view(r.path).starts_with(kAuthPrefix)) {
    // The relay rejected the token this call carried. A sign-in that finished while the call was out
    // has put a newer token in its place, which this reply says nothing about.
    bool dropped = false;
    {
      std::lock_guard lock(a.mu);
      if (a.token == tok) {
        a.token.clear();
        dropped = true;
      }
    }
    if (dropped) a.tokens.remove();
  }

  w.status = res->status;
  w.headers.set("Content-Type", res->contentType);
  w.headers.set("Cache-Control", "no-store");
  w.body = std::move(body);
}
