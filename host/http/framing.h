#pragma once
// What the server itself puts on the wire around a handler's reply, and how it reads a request target.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace http {

// No body is sent for 1xx, 204 and 304.
bool bodyAllowed(int status);

// The reason phrase of a status ("Not Found"), or "Status N" for one without a name.
std::string reasonPhrase(int status);

// The reply's head: the status line, the handler's headers in their order, then the framing, which is the
// server's alone: the handler's own Content-Length, Transfer-Encoding and Connection are dropped, a
// Content-Length of the body is written wherever a body is allowed (so a HEAD reply carries the length
// GET would have sent), and "Connection: close" (or, for HTTP/1.0, "Connection: keep-alive") says what
// happens to the connection. A header whose name is not a token is left out; CR, LF and NUL inside a
// value (one carried over from a relay's reply) become spaces, so no value can start a header of its own.
std::string responseHead(const Response& w, bool keepAlive, bool http10KeepAlive);

// Whether a request's Transfer-Encoding fields (every value, in order) frame a body that can be read: the
// codings, separated by commas, must end in "chunked" and name it only once. A body whose last coding is
// another has no end that can be found, so it must not be taken for no body at all, which would leave its
// bytes to be read as the next request.
bool transferCodingsFramed(const std::vector<std::string>& values);

// The parts of a request target in origin form ("/p?q") or absolute form ("http://host/p?q").
struct Target {
  std::optional<std::string> host;  // the authority of an absolute-form target, without any user part
  std::string rawPath;              // still percent-escaped
  std::string path;                 // decoded
  std::string query;                // after "?", without it
};
// nullopt for any other form, or for a path with a malformed percent-escape.
std::optional<Target> parseTarget(std::string_view target);

}  // namespace http
