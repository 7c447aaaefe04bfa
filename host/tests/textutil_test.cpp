// The shared text rules, each as a table of cases written from its definition.
#include "textutil.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(SplitHostPort, SplitsAtTheLastColonWithBracketsForV6) {
  struct Case {
    std::string in;
    std::optional<textutil::HostPort> out;
  };
  using HP = textutil::HostPort;
  const std::vector<Case> cases = {
      {"127.0.0.1:80", HP{"127.0.0.1", "80"}},
      {"localhost:", HP{"localhost", ""}},
      {":80", HP{"", "80"}},
      {"[::1]:80", HP{"::1", "80"}},
      {"[127.0.0.1]:80", HP{"127.0.0.1", "80"}},
      {"localhost", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]x:80", std::nullopt},
      {"[::1:80", std::nullopt},
      {"a]:80", std::nullopt},
      {"a[b:80", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    auto got = textutil::splitHostPort(c.in);
    // Ends the test on a mismatch, so once got holds a value, c.out does too and both can be
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(got->host, c.out->host) << c.in;
      EXPECT_EQ(got->port, c.out->port) << c.in;
    }
  }
}

TEST(PercentDecode, DecodesEitherCaseAndRefusesMalformedEscapes) {
  EXPECT_EQ(textutil::percentDecode("/a%20b%2F%41"), "/a b/A");
  EXPECT_EQ(textutil::percentDecode("/%e2%9c%93+"), "/\xe2\x9c\x93+");
  // Empty input decodes to an empty string, which differs from the nullopt that malformed input
  // gives.
  EXPECT_EQ(textutil::percentDecode(""), "");
  // "%%41" fails at its first percent sign, since "%4" is not two hex digits; the valid "%41"
  // after it does not help.
  for (std::string bad : {"%", "/%4", "/%zz", "/%4g", "/a%", "%%41"})
    EXPECT_FALSE(textutil::percentDecode(bad)) << bad;
}

TEST(Utf8At, TakesWellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    std::size_t length;
    std::uint32_t value;
  };
  // Length 0 marks a refused sequence. "\xe0\x9f\xbf" would decode to 0x7ff, which fits in two
  // bytes, so the three-byte form is overlong. The last literal is in two pieces because A is a
  // hex digit and would otherwise join the \x9c escape.
  const Case cases[] = {
      {"A", 1, 'A'},
      {"\x7f", 1, 0x7f},
      {"\xc2\x80", 2, 0x80},                  // the smallest two-byte form
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xd7ff},            // just below the surrogates
      {"\xee\x80\x80", 3, 0xe000},            // just above them
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      {"\x80", 0, 0},                         // a continuation byte alone
      {"\xc0\x80", 0, 0},                     // overlong forms
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xed\xa0\x80", 0, 0},                 // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},             // beyond U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xe2\x9c", 0, 0},                     // cut short
      {"\xe2\x9c" "A", 0, 0},
  };
  for (auto& c : cases) {
    auto cp = textutil::utf8At(c.bytes, 0);
    EXPECT_EQ(cp.length, c.length) << testing::PrintToString(c.bytes);
    if (c.length) {
      EXPECT_EQ(cp.value, c.value) << testing::PrintToString(c.bytes);
    }
  }
  // Each byte that starts no well-formed sequence becomes its own U+FFFD (ef bf bd): one for ff,
  // and two for the cut-off e2 9c, while the whole e2 9c 93 stays.
  EXPECT_EQ(textutil::withValidUtf8("a\xff\xe2\x9c\x93\xe2\x9c"), "a\xef\xbf\xbd\xe2\x9c\x93\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(AsciiCase, OnlyAsciiLettersFoldAndTokensAreHttpTokens) {
  EXPECT_TRUE(textutil::equalsIgnoreCase("X-Local-Key", "x-LOCAL-key"));
  EXPECT_FALSE(textutil::equalsIgnoreCase("X-Local-Key", "X-Local-Kez"));
  EXPECT_FALSE(textutil::equalsIgnoreCase("ab", "abc"));
  EXPECT_FALSE(textutil::equalsIgnoreCase("\xc3\x89", "\xc3\xa9")) << "É and é are not ASCII";
  // 0x5b and 0x7b differ only by 0x20, just as 'A' and 'a' do, so folding by that bit without a
  // letter check would fail here.
  EXPECT_FALSE(textutil::equalsIgnoreCase("[", "{")) << "only letters fold";
  EXPECT_TRUE(textutil::startsWithIgnoreCase("HTTPS://h", "https://"));
  EXPECT_FALSE(textutil::startsWithIgnoreCase("http", "https://"));

  for (std::string token : {"GET", "X-Local-Key", "!#$%&'*+-.^_`|~", "a1"}) EXPECT_TRUE(textutil::isToken(token)) << token;
  for (std::string other : {"", "GET ", "a:b", "a/b", "\"x\"", "a\tb", "é", "(x)", "a,b", "a;b", "a=b"})
    EXPECT_FALSE(textutil::isToken(other)) << other;
  EXPECT_TRUE(textutil::isVisibleAscii("eyJ0.e30-_~+/=!\"#$%&'()*,:;<>?@[\\]^`{|}"));
  // The explicit length 3 keeps the NUL inside the string; without it the string would end at "a",
  // which is visible ASCII.
  for (std::string other : {std::string(), std::string("a b"), std::string("a\tb"), std::string("a\r\nb"),
                            std::string("a\nb"), std::string("a\x7f"), std::string("a\0b", 3), std::string("tok\xC3\xA9")})
    EXPECT_FALSE(textutil::isVisibleAscii(other)) << other;
  EXPECT_EQ(textutil::trim(" \t a b \t"), "a b");
  EXPECT_EQ(textutil::trim(" \t "), "");
  // The second argument names the characters to strip, here including line ends.
  EXPECT_EQ(textutil::trim("\r\nkey\n", " \r\n"), "key");
}

}  // namespace
