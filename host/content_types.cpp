#include "content_types.h"

#include <algorithm>
#include <map>
#include <optional>

#include "platform/platform.h"
#include "textutil.h"

namespace content_types {
namespace {

struct MediaType {
  std::string essence;  // "type/subtype" in lower case
  bool hasCharset = false;
};

// "type/subtype" followed by optional "; name=value" parameters; nullopt when the text is not a media type.
std::optional<MediaType> parseMediaType(std::string_view text) {
  size_t semi = text.find(';');
  std::string_view head = textutil::trim(text.substr(0, semi));
  size_t slash = head.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (!textutil::isToken(head.substr(0, slash)) || !textutil::isToken(head.substr(slash + 1))) return std::nullopt;
  MediaType m{textutil::lowerAscii(head), false};
  while (semi != std::string_view::npos) {
    size_t next = text.find(';', semi + 1);
    std::string_view param = textutil::trim(text.substr(semi + 1, next == std::string_view::npos ? std::string_view::npos : next - semi - 1));
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    if (textutil::lowerAscii(textutil::trim(param.substr(0, eq))) == "charset") m.hasCharset = true;
    semi = next;
  }
  return m;
}

}  // namespace

const Table& builtin() {
  // Common web types. ".woff2" is deliberately absent: fonts take the system's registration, or none.
  static const Table rows = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return rows;
}

Table merge(const Table& builtinRows, const Table& registered) {
  std::map<std::string, std::string> byExt(builtinRows.begin(), builtinRows.end());
  for (auto& [ext, rawType] : registered) {
    std::string_view type = textutil::trim(rawType);
    auto media = parseMediaType(type);
    if (ext.size() < 2 || ext[0] != '.' || !media) continue;
    std::string e = textutil::lowerAscii(ext);
    // Some systems register scripts as plain text; a script served so would not run under nosniff.
    if (e == ".js" && media->essence == "text/plain") continue;
    std::string value(type);
    if (media->essence.starts_with("text/") && !media->hasCharset) value += "; charset=utf-8";
    byExt[e] = value;
  }
  return Table(byExt.begin(), byExt.end());
}

std::string forExtension(std::string_view ext) {
  static const std::map<std::string, std::string, std::less<>> table = [] {
    auto rows = merge(builtin(), platform::registeredContentTypes());
    return std::map<std::string, std::string, std::less<>>(rows.begin(), rows.end());
  }();
  if (auto it = table.find(ext); it != table.end()) return it->second;
  if (auto it = table.find(textutil::lowerAscii(ext)); it != table.end()) return it->second;
  return {};
}

std::string_view extensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

}  // namespace content_types
