// Reading update manifests (the JSON type rules and the read limit) and the bytes their signature covers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "update/manifest.h"

namespace {

using update::decodeManifest;
using update::Manifest;

struct Expect {
  std::string version, sha256, url, sig;
  int64_t size = 0;
};

struct DecodeCase {
  const char* name;
  std::string body;
  std::optional<Expect> want;  // nullopt: refused
};

TEST(UpdateManifest, DecodeTable) {
  const DecodeCase cases[] = {
      {"all members", R"({"version":"0.9.0","sha256":"ab12","size":123,"url":"https://e/x.exe","sig":"AAAA"})",
       Expect{"0.9.0", "ab12", "https://e/x.exe", "AAAA", 123}},
      {"order and white space do not matter",
       " \n\t{ \"sig\" : \"S\" ,\n \"url\":\"U\", \"size\" : 5 , \"sha256\":\"H\", \"version\":\"1\" }",
       Expect{"1", "H", "U", "S", 5}},
      {"missing members stay empty", R"({"version":"1"})", Expect{"1", "", "", "", 0}},
      {"empty object", "{}", Expect{}},
      {"nulls stay empty", R"({"version":null,"sha256":null,"size":null,"url":null,"sig":null})", Expect{}},
      {"unknown members, nested too, are ignored",
       R"({"version":"2","notes":"x","extra":{"size":"big","version":7,"list":[{"url":1},2.5,null,true]},"n":1.5})",
       Expect{"2", "", "", "", 0}},
      {"escapes are decoded", R"({"url":"https:\/\/e\u002Fx.exe","version":"\u0031"})",
       Expect{"1", "", "https://e/x.exe", "", 0}},
      {"negative size", R"({"size":-7})", Expect{"", "", "", "", -7}},
      {"largest size", R"({"size":9223372036854775807})", Expect{"", "", "", "", INT64_MAX}},
      {"smallest size", R"({"size":-9223372036854775808})", Expect{"", "", "", "", INT64_MIN}},
      {"a second value after the object is not read", R"({"version":"1"} {"version":"2"})",
       Expect{"1", "", "", "", 0}},
      {"garbage after the object is not read", "{\"version\":\"1\"}\n<html>not json", Expect{"1", "", "", "", 0}},

      {"size with a fraction", R"({"size":123.0})", std::nullopt},
      {"size with an exponent", R"({"size":1e3})", std::nullopt},
      {"size as a string", R"({"size":"123"})", std::nullopt},
      {"size as a boolean", R"({"size":true})", std::nullopt},
      {"size as an object", R"({"size":{}})", std::nullopt},
      {"size as an array", R"({"size":[1]})", std::nullopt},
      {"size above 64 bits", R"({"size":9223372036854775808})", std::nullopt},
      {"size below 64 bits", R"({"size":-9223372036854775809})", std::nullopt},
      {"version as a number", R"({"version":1})", std::nullopt},
      {"sha256 as a number", R"({"sha256":12})", std::nullopt},
      {"url as a boolean", R"({"url":true})", std::nullopt},
      {"sig as an object", R"({"sig":{}})", std::nullopt},
      {"version as an array", R"({"version":["1"]})", std::nullopt},
      {"empty body", "", std::nullopt},
      {"white space only", "  \n", std::nullopt},
      {"cut off", R"({"version":"1")", std::nullopt},
      {"cut in a string", R"({"version":"1)", std::nullopt},
      {"trailing comma", R"({"version":"1",})", std::nullopt},
      {"single quotes", "{'version':'1'}", std::nullopt},
      {"leading zero", R"({"size":012})", std::nullopt},
      {"an array", R"([{"version":"1"}])", std::nullopt},
      {"a string", R"("1.0")", std::nullopt},
      {"a number", "123", std::nullopt},
      {"a literal", "true", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decodeManifest(c.body);
    if (!c.want) {
      ASSERT_FALSE(m.has_value());
      EXPECT_FALSE(m.error().empty()) << "a refusal says why";
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->version, c.want->version);
    EXPECT_EQ(m->sha256, c.want->sha256);
    EXPECT_EQ(m->url, c.want->url);
    EXPECT_EQ(m->sig, c.want->sig);
    EXPECT_EQ(m->size, c.want->size);
  }
}

// A manifest whose object ends exactly at byte `total` (padding inside the object).
std::string objectEndingAt(size_t total) {
  std::string head = R"({"version":"3")";
  std::string body = head + std::string(total - head.size() - 1, ' ') + "}";
  EXPECT_EQ(body.size(), total);
  return body;
}

TEST(UpdateManifest, ValueMustEndWithinTheLimit) {
  ASSERT_EQ(update::kManifestLimit, 16384u);
  auto atLimit = decodeManifest(objectEndingAt(16384));
  ASSERT_TRUE(atLimit.has_value());
  EXPECT_EQ(atLimit->version, "3");
  EXPECT_FALSE(decodeManifest(objectEndingAt(16385)).has_value());
  // What follows a value that ended in time is never read, however long it is.
  auto followed = decodeManifest(objectEndingAt(16000) + std::string(100000, 'x'));
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->version, "3");
  // A long string that runs past the limit is cut, not read on.
  EXPECT_FALSE(decodeManifest("{\"notes\":\"" + std::string(20000, 'a') + "\",\"version\":\"1\"}").has_value());
}

TEST(UpdateManifest, SignedBytes) {
  Manifest m;
  m.version = "0.9.0";
  m.size = 1234;
  m.sha256 = "9f86d081884c7d65";
  m.url = "https://example.com/download/App.exe";
  m.sig = "ignored";
  EXPECT_EQ(m.signedMessage("Tessary update manifest v01"),
            "Tessary update manifest v01\n0.9.0\n1234\n9f86d081884c7d65\nhttps://example.com/download/App.exe");

  Manifest neg;
  neg.size = -42;
  EXPECT_EQ(neg.signedMessage("L"), "L\n\n-42\n\n");
  Manifest zero;
  EXPECT_EQ(zero.signedMessage("L"), "L\n\n0\n\n");
  Manifest big;
  big.size = INT64_MIN;
  EXPECT_EQ(big.signedMessage(""), "\n\n-9223372036854775808\n\n");
}

TEST(UpdateManifest, PublisherFormatReadsBack) {
  Manifest m;
  m.version = "10.0.3";
  m.size = 987654321012;
  m.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  m.url = "https://example.com/download/App \"quoted\" ação.exe";
  m.sig = "c2lnbmF0dXJl";
  std::string json = update::encodeManifest(m);
  EXPECT_EQ(json.back(), '\n');
  auto back = decodeManifest(json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->version, m.version);
  EXPECT_EQ(back->size, m.size);
  EXPECT_EQ(back->sha256, m.sha256);
  EXPECT_EQ(back->url, m.url);
  EXPECT_EQ(back->sig, m.sig);
}

}  // namespace
