/*
 * Checks how request paths are cleaned, how the multiplexer chooses between handling, redirecting,
 * refusing the method and finding nothing, and what reply it writes for each choice. The decision
 * cases run on the patterns that routeTable yields, so a changed route shows up here as a changed
 * decision. The cases for unmatched paths and for written replies build small tables of their own,
 * because the host's "GET /" takes every path that is left over. Registration comes first in each
 * of these tables, and decide or serve is then asked about one request at a time.
 */
#include "http/mux.h"

#include <gtest/gtest.h>

#include "routes.h"

namespace {

using Kind = http::Mux::Decision::Kind;

// The result starts with "/" even when the input does not, and ".." at the root is dropped instead
// of failing. What counts for the end is the last character of the input: "/a/b/.." gives "/a",
// while "/a/b/../" gives "/a/".
TEST(CleanPath, IsLexicalAndKeepsATrailingSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/a/../../b/", "/b/"},
      {"/...", "/..."},
      {"/a..b/.c", "/a..b/.c"},
      {"/%2e%2e/x", "/%2e%2e/x"},  // escapes are not dots
  };
  for (auto& [in, out] : cases) EXPECT_EQ(http::cleanPath(in), out) << in;
}

// The host's own route table, as routes.cpp registers it (handlers left out: only the decision counts).
http::Mux hostTable() {
  http::Mux m;
  // This App ends with the function while the mux is returned. That works because the handler
  // registered for each route is the stub below, which captures nothing.
  App app;
  auto h = [](const http::Request&, http::Response&) {};
  // A pattern that is refused is named in the failure and the rest are still registered. An ASSERT
  // would not compile here, since the function returns a value.
  for (const auto& route : routeTable(app)) EXPECT_TRUE(m.handle(route.pattern, h)) << route.pattern;
  return m;
}

// The first two patterns are well formed and are refused only because the host's table already
// holds them. The others fail on their form: no path, no method, a path without its leading slash,
// a path that is not clean, or a space inside the method.
TEST(Mux, RefusesMalformedAndDuplicatePatterns) {
  http::Mux m = hostTable();
  auto h = [](const http::Request&, http::Response&) {};
  for (const char* p : {"GET /", "POST /local/ping", "GET", "/x", "GET x", "GET /a/../b", "GET //a", "G T /x", " /x"})
    EXPECT_FALSE(m.handle(p, h)) << p;
  // Method and path together make a duplicate: "POST /local/ping" is taken, yet the same path
  // under PUT is new.
  EXPECT_TRUE(m.handle("PUT /local/ping", h));
}

TEST(Mux, DecidesByMethodPathAndSpecificity) {
  struct Case {
    std::string method, path, query;
    Kind kind;
    std::string detail;  // the pattern, the Location or the Allow value
  };
  // Two cases worth tracing. PUT on "/local/ping" is refused with "GET, HEAD, POST": POST comes
  // from the path's own pattern, GET and HEAD from "GET /", which takes the path too. GET on
  // "/api/x/.." cleans to "/api", which only the subtree pattern wants, so cleaning and the added
  // slash go out as one redirect to "/api/" and not as two.
  const std::vector<Case> cases = {
      // The most specific pattern wins; "GET /" takes whatever nothing else takes.
      {"GET", "/", "", Kind::Handle, "GET /"},
      {"GET", "/index.html", "", Kind::Handle, "GET /"},
      {"HEAD", "/app.js", "", Kind::Handle, "GET /"},
      {"GET", "/session/", "", Kind::Handle, "GET /"},
      {"GET", "/local/config", "", Kind::Handle, "GET /local/config"},
      {"HEAD", "/local/config", "", Kind::Handle, "GET /local/config"},
      {"GET", "/local/config/", "", Kind::Handle, "GET /"},
      {"GET", "/local/ping", "", Kind::Handle, "GET /"},
      {"GET", "/local/session", "", Kind::Handle, "GET /"},
      {"POST", "/local/ping", "", Kind::Handle, "POST /local/ping"},
      {"POST", "/local/exit", "", Kind::Handle, "POST /local/exit"},
      {"GET", "/api/", "", Kind::Handle, "GET /api/"},
      {"HEAD", "/api/me", "", Kind::Handle, "GET /api/"},
      {"POST", "/api/auth/login", "", Kind::Handle, "POST /api/"},
      {"PATCH", "/api/devices/1", "", Kind::Handle, "PATCH /api/"},
      {"DELETE", "/api/devices/1/", "", Kind::Handle, "DELETE /api/"},
      {"GET", "/apix", "", Kind::Handle, "GET /"},
      // Segments are compared decoded, and an escaped "/" stays inside its segment.
      {"GET", "/local/%63onfig", "", Kind::Handle, "GET /local/config"},
      {"GET", "/api%2Fme", "", Kind::Handle, "GET /"},
      {"POST", "/api%2Fme", "", Kind::MethodNotAllowed, "GET, HEAD"},
      {"GET", "/%61pi/me", "", Kind::Handle, "GET /api/"},

      // Trailing-slash redirect to the subtree, query kept; not for a method without a subtree pattern.
      {"GET", "/api", "", Kind::Redirect, "/api/"},
      {"HEAD", "/api", "", Kind::Redirect, "/api/"},
      {"POST", "/api", "", Kind::Redirect, "/api/"},
      {"PATCH", "/api", "a=1&b", Kind::Redirect, "/api/?a=1&b"},
      {"DELETE", "/api", "", Kind::Redirect, "/api/"},
      {"PUT", "/api", "", Kind::MethodNotAllowed, "DELETE, GET, HEAD, PATCH, POST"},
      {"GET", "/a/../api", "q", Kind::Redirect, "/api/?q"},

      // Clean-path redirect, whatever the method, even when nothing would take the path.
      {"GET", "/a/../index.html", "x=%2F", Kind::Redirect, "/index.html?x=%2F"},
      {"GET", "//index.html", "", Kind::Redirect, "/index.html"},
      {"GET", "/./", "", Kind::Redirect, "/"},
      {"GET", "/..", "", Kind::Redirect, "/"},
      {"GET", "/api/./me", "", Kind::Redirect, "/api/me"},
      {"GET", "/api/x/..", "", Kind::Redirect, "/api/"},
      {"POST", "/local//ping", "", Kind::Redirect, "/local/ping"},
      {"PUT", "/a/./b", "", Kind::Redirect, "/a/b"},
      {"PUT", "//api/x", "", Kind::Redirect, "/api/x"},
      {"GET", "", "", Kind::Redirect, "/"},

      // A path taken by other methods only: 405 with the sorted union, HEAD wherever GET is.
      {"POST", "/", "", Kind::MethodNotAllowed, "GET, HEAD"},
      {"POST", "/index.html", "", Kind::MethodNotAllowed, "GET, HEAD"},
      {"PUT", "/api/x", "", Kind::MethodNotAllowed, "DELETE, GET, HEAD, PATCH, POST"},
      {"PUT", "/api/", "", Kind::MethodNotAllowed, "DELETE, GET, HEAD, PATCH, POST"},
      {"PUT", "/local/ping", "", Kind::MethodNotAllowed, "GET, HEAD, POST"},
      {"DELETE", "/local/config", "", Kind::MethodNotAllowed, "GET, HEAD"},
      {"POST", "/local/config", "", Kind::MethodNotAllowed, "GET, HEAD"},
      {"OPTIONS", "/local/exit", "", Kind::MethodNotAllowed, "GET, HEAD, POST"},
      {"get", "/", "", Kind::MethodNotAllowed, "GET, HEAD"},  // methods are case-sensitive
  };
  http::Mux m = hostTable();
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " ?" + c.query);
    auto d = m.decide(c.method, c.path, c.query);
    // Not an ASSERT, so a wrong kind still lets the detail below be compared and printed, which
    // shows what was decided instead.
    EXPECT_EQ(d.kind, c.kind);
    if (c.kind == Kind::Handle) {
      EXPECT_EQ(d.pattern, c.detail);
    }
    if (c.kind == Kind::Redirect) {
      EXPECT_EQ(d.location, c.detail);
    }
    if (c.kind == Kind::MethodNotAllowed) {
      EXPECT_EQ(d.allow, c.detail);
    }
  }
}

// A refused method needs some pattern that takes the path. Nothing here takes "/b", so even a POST
// to it is not found, where the host's own table would answer with an Allow list.
TEST(Mux, WithoutACatchAllSomePathsAreNotFound) {
  http::Mux m;
  auto h = [](const http::Request&, http::Response&) {};
  ASSERT_TRUE(m.handle("GET /a/", h));
  // HEAD and GET can both be registered for one path, although a GET pattern alone would also take
  // a HEAD.
  ASSERT_TRUE(m.handle("HEAD /a/b", h));
  ASSERT_TRUE(m.handle("GET /a/b", h));
  EXPECT_EQ(m.decide("GET", "/b", "").kind, Kind::NotFound);
  EXPECT_EQ(m.decide("POST", "/b", "").kind, Kind::NotFound);
  // A pattern of the request's own method beats a GET pattern that would also take a HEAD.
  EXPECT_EQ(m.decide("HEAD", "/a/b", "").pattern, "HEAD /a/b");
  EXPECT_EQ(m.decide("GET", "/a/b", "").pattern, "GET /a/b");
  EXPECT_EQ(m.decide("GET", "/a", "").location, "/a/");
  auto d = m.decide("POST", "/a/b", "");
  EXPECT_EQ(d.kind, Kind::MethodNotAllowed);
  // HEAD is allowed twice over here, by its own pattern and through GET, and must still be listed
  // once.
  EXPECT_EQ(d.allow, "GET, HEAD");
}

TEST(Mux, ServeAnswersRedirectsAndRefusals) {
  http::Mux m;
  bool ran = false;
  ASSERT_TRUE(m.handle("GET /x/", [&](const http::Request&, http::Response& w) {
    ran = true;
    w.status = 200;
  }));
  // Only the raw path is filled in, since that is what serve decides on. Each call starts from a
  // fresh response, so nothing carries over from the one before.
  auto serve = [&](std::string method, std::string rawPath, std::string query) {
    http::Request r;
    r.method = method;
    r.rawPath = rawPath;
    r.query = query;
    http::Response w;
    m.serve(r, w);
    return w;
  };
  auto w = serve("GET", "/x", "k=v");
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.headers.get("Location"), "/x/?k=v");
  EXPECT_EQ(w.body, "");
  // The redirect is written without calling the handler, although its pattern is the one that
  // caused it.
  EXPECT_FALSE(ran);

  w = serve("POST", "/x/y", "");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.headers.get("Allow"), "GET, HEAD");
  EXPECT_EQ(w.body, "Method Not Allowed\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");

  w = serve("GET", "/y", "");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");

  // The path refused for POST above now reaches the handler, which also shows that the flag
  // checked earlier does get set when the handler runs.
  w = serve("GET", "/x/y", "");
  EXPECT_TRUE(ran);
  EXPECT_EQ(w.status, 200);
}

}  // namespace
