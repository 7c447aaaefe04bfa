#pragma once
// The whole handler chain of the host's server: loopback guard -> route table -> local-key gate -> handler.
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "http/message.h"

http::Handler routes(App& a);

// The route table that routes() registers: each pattern with its handler (the gate already around it).
struct Route {
  std::string pattern;
  http::Handler handler;
};
std::vector<Route> routeTable(App& a);

// The local-key check of one request (constant time over the key's length).
bool authorized(App& a, const http::Request& r);

// The loopback guard's test of a Host value: it splits as host:port and the host is exactly "127.0.0.1"
// or "localhost".
bool isLoopbackHost(std::string_view hostHeader);
