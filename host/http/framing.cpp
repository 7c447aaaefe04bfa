#include "http/framing.h"

#include <algorithm>
#include <utility>  // before Asio: its coroutine header uses std::exchange without including it

#include <boost/beast/http/status.hpp>

#include "textutil.h"

namespace http {

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string reasonPhrase(int status) {
  namespace bh = boost::beast::http;
  auto text = bh::obsolete_reason(bh::int_to_status(static_cast<unsigned>(status)));
  if (text == "<unknown-status>") return "Status " + std::to_string(status);
  return std::string(text);
}

std::string responseHead(const Response& w, bool keepAlive, bool http10KeepAlive) {
  std::string head = "HTTP/1.1 " + std::to_string(w.status) + " " + reasonPhrase(w.status) + "\r\n";
  for (auto& h : w.headers.all()) {
    if (!textutil::isToken(h.name)) continue;
    if (textutil::equalsIgnoreCase(h.name, "Content-Length") || textutil::equalsIgnoreCase(h.name, "Transfer-Encoding") ||
        textutil::equalsIgnoreCase(h.name, "Connection"))
      continue;
    std::string value = h.value;
    std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    head += h.name + ": " + value + "\r\n";
  }
  if (bodyAllowed(w.status)) head += "Content-Length: " + std::to_string(w.body.size()) + "\r\n";
  if (!keepAlive) head += "Connection: close\r\n";
  else if (http10KeepAlive) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

bool transferCodingsFramed(const std::vector<std::string>& values) {
  std::vector<std::string_view> codings;
  for (const auto& value : values) {
    std::string_view rest = value;
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string_view coding = textutil::trim(rest.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  auto chunked = [](std::string_view c) { return textutil::equalsIgnoreCase(c, "chunked"); };
  return !codings.empty() && chunked(codings.back()) && std::count_if(codings.begin(), codings.end(), chunked) == 1;
}

std::optional<Target> parseTarget(std::string_view t) {
  Target out;
  std::string_view pathAndQuery;
  if (!t.empty() && t[0] == '/') {
    pathAndQuery = t;
  } else if (textutil::startsWithIgnoreCase(t, "http://") || textutil::startsWithIgnoreCase(t, "https://")) {
    std::string_view rest = t.substr(t.find("//") + 2);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.host = std::string(authority);
    pathAndQuery = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else {
    return std::nullopt;
  }
  std::size_t q = pathAndQuery.find('?');
  out.rawPath = std::string(pathAndQuery.substr(0, q));
  out.query = q == std::string_view::npos ? std::string() : std::string(pathAndQuery.substr(q + 1));
  auto decoded = textutil::percentDecode(out.rawPath);
  if (!decoded) return std::nullopt;
  out.path = std::move(*decoded);
  return out;
}

}  // namespace http
