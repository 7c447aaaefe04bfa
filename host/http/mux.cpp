#include "http/mux.h"

#include <algorithm>
#include <set>

#include "http/reply.h"
#include "textutil.h"

namespace http {
namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}. The path is clean and begins with "/".
std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t pos = 1;
  for (;;) {
    size_t slash = path.find('/', pos);
    std::string_view raw = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    auto decoded = textutil::percentDecode(raw);
    out.push_back(decoded ? std::move(*decoded) : std::string(raw));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

// Whether a pattern takes a (clean, split) path whatever the method; `exact` tells whether it takes that
// path itself rather than something below it.
bool takesPath(bool subtree, const std::vector<std::string>& pattern, const std::vector<std::string>& segs,
               bool trailingSlash, bool& exact) {
  if (!subtree) {
    exact = true;
    return segs == pattern;
  }
  if (segs.size() <= pattern.size() || !std::equal(pattern.begin(), pattern.end(), segs.begin())) return false;
  exact = trailingSlash && segs.size() == pattern.size() + 1;
  return true;
}

bool takesMethod(const std::string& patternMethod, std::string_view method) {
  return patternMethod == method || (patternMethod == "GET" && method == "HEAD");
}

std::string withQuery(std::string path, std::string_view query) {
  if (!query.empty()) {
    path += '?';
    path += query;
  }
  return path;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> stack;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(pos, slash - pos);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
    } else {
      stack.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (auto seg : stack) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out += '/';
  return out;
}

bool Mux::handle(std::string_view pattern, Handler handler) {
  size_t space = pattern.find(' ');
  if (space == std::string_view::npos) return false;
  Route r;
  r.pattern = std::string(pattern);
  r.method = std::string(pattern.substr(0, space));
  r.path = std::string(pattern.substr(space + 1));
  if (!textutil::isToken(r.method) || r.path.empty() || r.path[0] != '/' || cleanPath(r.path) != r.path) return false;
  for (auto& existing : routes_)
    if (existing.method == r.method && existing.path == r.path) return false;
  r.subtree = r.path.back() == '/';
  r.segments = splitSegments(r.path);
  if (r.subtree) r.segments.pop_back();
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  return true;
}

Mux::Match Mux::best(std::string_view method, const std::vector<std::string>& segs, bool trailingSlash) const {
  Match m;
  for (auto& r : routes_) {
    if (!takesMethod(r.method, method)) continue;
    bool exact = false;
    if (!takesPath(r.subtree, r.segments, segs, trailingSlash, exact)) continue;
    bool better = !m.route || r.path.size() > m.route->path.size() ||
                  (r.path.size() == m.route->path.size() && r.method == method && m.route->method != method);
    if (better) m = Match{&r, exact};
  }
  return m;
}

Mux::Decision Mux::decide(std::string_view method, std::string_view escapedPath, std::string_view query) const {
  return decideSegments(method, cleanPath(escapedPath), escapedPath, query);
}

Mux::Decision Mux::decideSegments(std::string_view method, const std::string& cleaned, std::string_view escapedPath,
                                  std::string_view query) const {
  Decision d;
  bool trailing = cleaned.back() == '/';
  auto segs = splitSegments(cleaned);
  Match m = best(method, segs, trailing);

  if (!(m.route && m.exact) && !trailing) {
    auto withSlash = segs;
    withSlash.push_back("");
    Match m2 = best(method, withSlash, true);
    if (m2.route && m2.exact) {
      d.kind = Decision::Kind::Redirect;
      d.location = withQuery(cleaned + "/", query);
      return d;
    }
  }
  if (cleaned != escapedPath) {
    d.kind = Decision::Kind::Redirect;
    d.location = withQuery(cleaned, query);
    return d;
  }
  if (m.route) {
    d.kind = Decision::Kind::Handle;
    d.pattern = m.route->pattern;
    return d;
  }

  std::set<std::string> allowed;
  auto collect = [&](const std::vector<std::string>& s, bool slash) {
    for (auto& r : routes_) {
      bool exact = false;
      if (!takesPath(r.subtree, r.segments, s, slash, exact)) continue;
      allowed.insert(r.method);
      if (r.method == "GET") allowed.insert("HEAD");
    }
  };
  collect(segs, trailing);
  if (!trailing) {
    auto withSlash = segs;
    withSlash.push_back("");
    collect(withSlash, true);
  }
  if (!allowed.empty()) {
    d.kind = Decision::Kind::MethodNotAllowed;
    for (auto& a : allowed) {
      if (!d.allow.empty()) d.allow += ", ";
      d.allow += a;
    }
    return d;
  }
  d.kind = Decision::Kind::NotFound;
  return d;
}

void Mux::serve(const Request& r, Response& w) const {
  Decision d = decide(r.method, r.rawPath, r.query);
  switch (d.kind) {
    case Decision::Kind::Handle:
      for (auto& route : routes_)
        if (route.pattern == d.pattern) {
          route.handler(r, w);
          return;
        }
      break;
    case Decision::Kind::Redirect:
      w.status = 301;
      w.headers.set("Location", d.location);
      w.body.clear();
      return;
    case Decision::Kind::MethodNotAllowed:
      w.headers.set("Allow", d.allow);
      refuse(w, 405, "Method Not Allowed");
      return;
    case Decision::Kind::NotFound:
      break;
  }
  refuse(w, 404, "404 page not found");
}

}  // namespace http
