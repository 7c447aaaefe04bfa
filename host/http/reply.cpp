#include "http/reply.h"

#include <cstdint>

#include "textutil.h"

namespace http {
namespace {

const char* const kHex = "0123456789abcdef";

void escapeUnit(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

void writeString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto [n, cp] = textutil::utf8At(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // each byte that starts no valid sequence becomes one U+FFFD
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      // Escaped so that a reply can never be read as markup, and so that the two separators that end a
      // line in older script engines never appear raw.
      case '<': case '>': case '&': case 0x2028: case 0x2029: escapeUnit(out, cp); break;
      default:
        if (cp < 0x20) escapeUnit(out, cp);
        else out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void writeValue(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // The object type is an ordered map keyed by the names' bytes, so iteration is already ascending.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        writeString(out, it.key());
        out += ':';
        writeValue(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (auto& e : v) {
        if (!first) out += ',';
        first = false;
        writeValue(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    default:
      // null, booleans and numbers: the library's compact form (non-finite numbers become null).
      out += v.dump();
  }
}

}  // namespace

std::string jsonText(const nlohmann::json& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

void writeJSON(Response& w, const nlohmann::json& v) {
  w.status = 200;
  w.headers.set("Content-Type", "application/json; charset=utf-8");
  w.headers.set("Cache-Control", "no-store");
  w.body = jsonText(v);
  w.body += '\n';
}

void refuse(Response& w, int status, std::string_view message) {
  w.headers.remove("Content-Length");
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  w.headers.set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body = std::string(message);
  w.body += '\n';
}

void setSecurityHeaders(Response& w) {
  w.headers.set("X-Content-Type-Options", "nosniff");
  w.headers.set("Content-Security-Policy",
                "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' blob: data:; "
                "style-src 'self' 'unsafe-inline'; script-src 'self'");
}

}  // namespace http
