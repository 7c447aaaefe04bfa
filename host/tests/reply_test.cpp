/*
 * Checks how replies are built: JSON text, the two ways of filling a response, and the header list
 * beneath them. The JSON tests compare whole strings, since escaping and name order are part of
 * the expected output. The response tests start from a response that already holds other values,
 * to show that the helpers overwrite what was there. No server is involved; each test works on
 * values in memory.
 */
#include "http/reply.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(JsonText, EscapesAndOrdersAsTheRepliesNeed) {
  struct Case {
    json value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {json::object(), "{}"},
      {json::array(), "[]"},
      {nullptr, "null"},
      {json{{"b", 1}, {"a", true}, {"c", nullptr}}, R"({"a":true,"b":1,"c":null})"},
      // Names sort by their bytes: upper case before lower case, shorter prefix first.
      {json{{"ab", 1}, {"a", 2}, {"B", 3}}, R"({"B":3,"a":2,"ab":1})"},
      {json{{"z", json{{"y", 1}, {"x", json::array({2, "t"})}}}}, R"({"z":{"x":[2,"t"],"y":1}})"},
      {json("<script>&</script>"), R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {json{{"<", ">"}}, R"({"\u003c":"\u003e"})"},
      {json("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {json("quote \" backslash \\ slash /"), R"("quote \" backslash \\ slash /")"},
      {json("\n\r\t\b\f"), R"("\n\r\t\b\f")"},
      {json(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\""},
      {json(std::string("nul\0end", 7)), R"("nul\u0000end")"},
      // Other characters outside ASCII stay as UTF-8.
      {json("ação ✓ 😀"), "\"ação ✓ 😀\""},
      {json{{"n", -12}, {"u", 18446744073709551615u}, {"f", 1.5}}, R"({"f":1.5,"n":-12,"u":18446744073709551615})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http::jsonText(c.value), c.text);
  }
}

TEST(JsonText, ReplacesInvalidUtf8ByteByByte) {
  struct Case {
    std::string in, out;
  };
  // U+FFFD, the replacement character, as UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  // One replacement stands for each invalid byte, not for each broken sequence: the three
  // surrogate bytes give three. "a\xff" and "b" are separate literals because the hex escape would
  // otherwise take in the b.
  const std::vector<Case> cases = {
      {"a\xff" "b", "a" + R + "b"},
      {"\xc3", R},                       // cut short
      {"\xc3(", R + "("},                // a lead byte without its continuation
      {"\x80\x80", R + R},               // stray continuations
      {"\xc0\xaf", R + R},               // overlong "/"
      {"\xed\xa0\x80", R + R + R},       // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\xe2\x82\xac", "\xe2\x82\xac"},  // a valid euro sign is kept
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(http::jsonText(json(c.in)), "\"" + c.out + "\"");
    // Names get the same treatment as values.
    EXPECT_EQ(http::jsonText(json{{c.in, 0}}), "{\"" + c.out + "\":0}");
  }
}

TEST(WriteJson, SetsTheJsonReply) {
  http::Response w;
  // Start with an error status and another type, so the checks below prove that both are replaced.
  w.status = 500;
  w.headers.set("Content-Type", "text/html");
  http::writeJSON(w, json{{"relay", "wss://r/<x>"}, {"signedIn", false}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"relay\":\"wss://r/\\u003cx\\u003e\",\"signedIn\":false}\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
  // get() returns a single value and would hide a duplicate, so the whole list is counted.
  int contentTypes = 0;
  for (auto& h : w.headers.all()) contentTypes += h.name == "Content-Type" || h.name == "content-type";
  EXPECT_EQ(contentTypes, 1);
}

TEST(Refuse, IsPlainTextWithALineBreakAndNoStaleLength) {
  http::Response w;
  // The new body is 14 bytes; a length of 999 left in place would keep a client waiting for the
  // rest.
  w.headers.set("Content-Length", "999");
  w.headers.set("Content-Type", "application/json");
  w.body = "partial";
  http::refuse(w, 403, "Acesso negado");
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "Acesso negado\n");
  EXPECT_FALSE(w.headers.get("Content-Length"));
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
}

TEST(Headers, SetReplacesInPlaceAndNamesIgnoreCase) {
  http::Headers h;
  h.add("A", "1");
  h.add("b", "2");
  h.add("a", "3");
  // With A=1, b=2, a=3 the first match wins. The set that follows overwrites that entry and drops
  // the third, leaving two in their old order.
  EXPECT_EQ(h.get("a"), "1");
  h.set("A", "x");
  ASSERT_EQ(h.all().size(), 2u);
  EXPECT_EQ(h.all()[0].name, "A");
  EXPECT_EQ(h.all()[0].value, "x");
  EXPECT_EQ(h.all()[1].name, "b");
  h.remove("B");
  EXPECT_FALSE(h.get("b"));
  h.add("X-Local-Key", "k");
  EXPECT_EQ(h.get("x-LOCAL-key"), "k");
  // Same length, last letter different: names have to match to the end.
  EXPECT_FALSE(h.get("X-Local-Kez"));
}

}  // namespace
