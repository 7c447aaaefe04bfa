#pragma once
// The route table: patterns by method and path.
//
// Patterns are "METHOD /path". A path that ends in "/" is a subtree pattern and takes itself and every path
// below it ("/api/" takes "/api/" and "/api/a/b", not "/api"); any other path takes exactly itself. A GET
// pattern also takes HEAD. Paths are compared segment by segment, each segment percent-decoded, so "%2F"
// inside a segment never acts as a separator.
//
// A request is answered in this order, on its escaped path P (the target's path as sent) and the cleaned
// form C = cleanPath(P):
//   1. Trailing-slash redirect. When no pattern for this method takes C exactly (the best match, if any,
//      is a subtree pattern taking something below it), C does not end in "/", and a subtree pattern for
//      this method takes C + "/" exactly, answer 301 to C + "/". So GET, HEAD, POST, PATCH and DELETE of
//      "/api" go to "/api/"; PUT "/api" does not (no PUT pattern takes "/api/").
//   2. Clean-path redirect. Otherwise, when C differs from P, answer 301 to C, whatever the method and
//      even when no pattern matches.
//   3. The best match for (method, C) handles the request: the pattern with the longest path wins; on equal
//      paths a pattern of the request's own method beats a GET pattern taking a HEAD.
//   4. No match for the method, but patterns of other methods take C (or, when C does not end in "/",
//      take C + "/"): 405 "Method Not Allowed" as a plain-text refusal, with Allow = the sorted union of
//      those methods, HEAD added wherever GET is, joined by ", ".
//   5. Nothing takes C at all: 404 "404 page not found".
// Redirects keep the query ("?" + query when there is one) and carry a Location header and an empty body.
//
// cleanPath: "" becomes "/"; a "/" is prepended when missing; then lexical cleaning (repeated "/" collapse,
// "." segments go, ".." removes the segment before it and never climbs above the root); a trailing "/" of
// the original is put back, except on "/" itself.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace http {

std::string cleanPath(std::string_view p);

class Mux {
 public:
  // Registers a pattern. False (and nothing registered) for a malformed or duplicate pattern.
  bool handle(std::string_view pattern, Handler handler);

  // What the table decides for a request, before any handler runs.
  struct Decision {
    enum class Kind { Handle, Redirect, MethodNotAllowed, NotFound };
    Kind kind = Kind::NotFound;
    std::string pattern;   // Handle: the winning pattern as registered
    std::string location;  // Redirect
    std::string allow;     // MethodNotAllowed
  };
  Decision decide(std::string_view method, std::string_view escapedPath, std::string_view query) const;

  // Decides on the request's method, rawPath and query, and answers it.
  void serve(const Request& r, Response& w) const;

 private:
  struct Route {
    std::string pattern;
    std::string method;
    std::string path;
    std::vector<std::string> segments;  // literal segments; for a subtree pattern the trailing "" is dropped
    bool subtree = false;
    Handler handler;
  };
  struct Match {
    const Route* route = nullptr;
    bool exact = false;
  };
  Match best(std::string_view method, const std::vector<std::string>& segments, bool trailingSlash) const;
  Decision decideSegments(std::string_view method, const std::string& cleaned, std::string_view escapedPath,
                          std::string_view query) const;
  std::vector<Route> routes_;
};

}  // namespace http
