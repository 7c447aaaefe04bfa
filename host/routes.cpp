#include "routes.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "assets.h"
#include "build_settings.h"
#include "http/mux.h"
#include "http/reply.h"
#include "proxy.h"
#include "textutil.h"

namespace {

http::Handler gate(App& a, http::Handler next) {
  return [&a, next = std::move(next)](const http::Request& r, http::Response& w) {
    if (!authorized(a, r)) {
      http::refuse(w, 403, "Acesso negado");
      return;
    }
    {
      std::lock_guard lock(a.mu);
      a.lastUI = a.now();
    }
    if (a.onFirstUI) std::call_once(a.firstUI, a.onFirstUI);
    next(r, w);
  };
}

void localConfig(App& a, http::Response& w) {
  bool signedIn;
  {
    std::lock_guard lock(a.mu);
    signedIn = !a.token.empty();
  }
  http::writeJSON(w, {{"relay", a.relay}, {"signedIn", signedIn}, {"version", settings::appVersion}});
}

void localSession(App& a, http::Response& w) {
  std::string token;
  {
    std::lock_guard lock(a.mu);
    token = a.token;
  }
  if (token.empty()) {
    http::refuse(w, 401, "Entre com sua conta.");
    return;
  }
  http::writeJSON(w, {{"accessKey", settings::defaultAccessKey}, {"relay", a.relay}, {"token", token}});
}

}  // namespace

bool isLoopbackHost(const App& a, std::string_view hostHeader) {
  auto split = textutil::splitHostPort(hostHeader);
  return split && (split->host == "127.0.0.1" || split->host == "localhost" ||
                   (!a.listenHost.empty() && split->host == a.listenHost));
}

bool authorized(App& a, const http::Request& r) {
  std::string given = r.headers.get("X-Local-Key").value_or("");
  // An empty key would let every request without the header through.
  if (a.key.empty() || given.size() != a.key.size()) return false;
  // Every position is compared, so the time taken does not tell where a guess went wrong.
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(a.key[i]);
  return diff == 0;
}

std::vector<Route> routeTable(App& a) {
  std::vector<Route> table;
  table.push_back({"GET /", assets::serve});
  auto toProxy = [&a](const http::Request& r, http::Response& w) { proxy(a, r, w); };
  for (const char* method : {"GET", "POST", "PATCH", "DELETE"}) table.push_back({std::string(method) + " /api/", gate(a, toProxy)});
  table.push_back({"GET /local/config", gate(a, [&a](const http::Request&, http::Response& w) { localConfig(a, w); })});
  table.push_back({"POST /local/session", gate(a, [&a](const http::Request&, http::Response& w) { localSession(a, w); })});
  table.push_back({"POST /local/ping", gate(a, [](const http::Request&, http::Response& w) { w.status = 204; })});
  table.push_back({"POST /local/exit", gate(a, [&a](const http::Request&, http::Response& w) {
                     w.status = 204;
                     // Raised once the reply is on its way, so that the caller learns that the host is ending.
                     w.onSent = [&a] { a.quit.raise(); };
                   })});
  return table;
}

bool reachesRelay(App& a, const http::Request& head) {
  static const std::vector<std::string_view> proxied = {"GET", "HEAD", "POST", "PATCH", "DELETE"};
  bool toProxy = std::string_view(head.path).starts_with("/api/") &&
                 std::find(proxied.begin(), proxied.end(), head.method) != proxied.end();
  return toProxy && isLoopbackHost(a, head.host) && authorized(a, head);
}

std::size_t bodyUse(App& a, const http::Request& head) {
  return reachesRelay(a, head) ? ProxyLimits{}.requestBody : 0;
}

http::Server::Options serverOptions(App& a) {
  http::Server::Options o;
  o.bodyLimit = [&a](const http::Request& head) { return bodyUse(a, head); };
  // The pages' connections carry the local key; a local process without it cannot push them out.
  o.known = [&a](const http::Request& head) { return isLoopbackHost(a, head.host) && authorized(a, head); };
  // A relay call may hang for its whole time limit (55 s for the assistant). However many hang, the pages,
  // their assets and the local endpoints must still be answered, so the relay calls draw on tasks of their
  // own. A refused call (no key) is answered at once and stays with the others.
  o.waitsOnPeer = [&a](const http::Request& head) { return reachesRelay(a, head); };
  return o;
}

http::Handler routes(App& a) {
  auto mux = std::make_shared<http::Mux>();
  for (auto& route : routeTable(a)) mux->handle(route.pattern, std::move(route.handler));

  return [&a, mux](const http::Request& r, http::Response& w) {
    // Only pages of our own origin may talk to the host; any other Host (a name that resolves to us
    // through DNS rebinding, a LAN address) is refused before anything else runs.
    if (!isLoopbackHost(a, r.host)) {
      http::refuse(w, 403, "Acesso local apenas");
      return;
    }
    http::setSecurityHeaders(w);
    mux->serve(r, w);
  };
}
