#include "common/base64.h"

#include <sodium.h>

namespace base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isAsciiWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the closing zero
  return out;
}

// libsodium's decoder is strict; the browsers' rules are laid over it: white space goes, padding is
// optional, and the bits left over in the last character are not looked at.
std::optional<std::string> decode(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (!isAsciiWhitespace(c)) s += c;
  // Padding is removed only where it completes a group of four, as atob() does: "QQ==" and "QQ" are the
  // same text, "QQ=" is not base64.
  if (s.size() % 4 == 0 && !s.empty()) {
    if (s.ends_with("==")) s.resize(s.size() - 2);
    else if (s.ends_with("=")) s.resize(s.size() - 1);
  }
  if (s.size() % 4 == 1) return std::nullopt;
  if (std::size_t rest = s.size() % 4; rest != 0) {
    std::size_t v = kAlphabet.find(s.back());
    if (v == std::string_view::npos) return std::nullopt;
    s.back() = kAlphabet[v & (rest == 2 ? 0x30 : 0x3c)];
  }
  std::string out(s.size() / 4 * 3 + 2, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(), s.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

}  // namespace base64
