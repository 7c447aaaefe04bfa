#pragma once
// The whole handler chain of the host's server: loopback guard -> route table -> local-key gate -> handler.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "http/message.h"
#include "http/server.h"

http::Handler routes(App& a);

// Whether a request, from its head, goes on to the relay: a call under "/api/" with a method the proxy
// takes that passes the loopback guard and the local-key gate.
bool reachesRelay(App& a, const http::Request& head);

// How much of a request's body its route can use, from the request's head: the relay proxy's limit for
// a call that reaches the relay; nothing for any other request, since no other route reads a body and a
// refused request is answered without looking at one.
std::size_t bodyUse(App& a, const http::Request& head);

// The host server's options: the server's defaults, with bodyUse as the body limit, the pages' calls as
// its known clients, and the calls that reach the relay on a budget of tasks of their own.
http::Server::Options serverOptions(App& a);

// The route table that routes() registers: each pattern with its handler (the gate already around it).
struct Route {
  std::string pattern;
  http::Handler handler;
};
std::vector<Route> routeTable(App& a);

// The local-key check of one request (constant time over the key's length).
bool authorized(App& a, const http::Request& r);

// The loopback guard's test of a Host value: it splits as host:port and the host is exactly "127.0.0.1",
// "localhost" or the address the server listens on (App::listenHost). An address is no name that DNS
// could point at us, so letting our own through opens nothing to a page of another site.
bool isLoopbackHost(const App& a, std::string_view hostHeader);
