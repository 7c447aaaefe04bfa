#pragma once
// The small text rules that several parts of the host share: ASCII case, HTTP tokens and white space,
// host:port splitting, percent-escapes and UTF-8 well-formedness. Each is written once, here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textutil {

// ---- ASCII case ------------------------------------------------------------------------------------

char lowerAscii(char c);
std::string lowerAscii(std::string_view s);
// Equal when only ASCII letters differ in case (header names, member names, schemes); other bytes,
// those of UTF-8 included, must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
bool startsWithIgnoreCase(std::string_view s, std::string_view prefix);

// ---- HTTP tokens and white space -------------------------------------------------------------------

// A character of an HTTP token (RFC 9110 section 5.6.2): letters, digits and !#$%&'*+-.^_`|~. Header
// names, methods and the parts of a media type are tokens.
bool isTokenChar(char c);
// A non-empty run of token characters.
bool isToken(std::string_view s);

// A non-empty run of visible ASCII characters (0x21–0x7E): a value that can stand in a header field
// as it is, with no white space, control character or byte beyond ASCII in it. Bearer tokens must be one.
bool isVisibleAscii(std::string_view s);

// `s` without the characters of `chars` at either end; by default HTTP's optional white space (space, tab).
std::string_view trim(std::string_view s, std::string_view chars = " \t");

// ---- addresses -------------------------------------------------------------------------------------

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // may be empty ("127.0.0.1:")
};

// Splits "host:port" at its last colon. "[v6]:port" gives the address without brackets; a value without a
// port, a host part with a colon outside brackets, or a stray bracket does not split.
std::optional<HostPort> splitHostPort(std::string_view hostport);

// ---- percent-escapes -------------------------------------------------------------------------------

// Decodes %XX escapes (either case of hex digit); nullopt when an escape is malformed ("%", "%4", "%zz").
std::optional<std::string> percentDecode(std::string_view s);

// Appends the byte as an escape with upper-case hex digits ("%2F").
void appendPercentEscape(std::string& out, unsigned char c);

// ---- UTF-8 -----------------------------------------------------------------------------------------

struct CodePoint {
  std::size_t length = 0;  // bytes of the sequence, 1–4; 0 when the bytes at that place are not one
  std::uint32_t value = 0;
};

// The well-formed UTF-8 sequence at s[i]. Not one: a stray continuation byte, an overlong form, a
// surrogate, a value beyond U+10FFFF, or a sequence cut short.
CodePoint utf8At(std::string_view s, std::size_t i);

// `s` with each byte that starts no well-formed sequence replaced by U+FFFD.
std::string withValidUtf8(std::string_view s);

}  // namespace textutil
