// libsodium's ristretto255 (the agent's) against the page's group library, run by Node: the element
// derivation, the exchange's generator, scalar multiplication and the acceptance of encodings must
// agree for thousands of random inputs, or agent and viewer would derive different keys for some
// sessions.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/cpace.h"
#include "peer_settings.h"
#include "process.h"
#include "tempdir.h"

namespace {

using nlohmann::json;

std::string hex(const unsigned char* p, std::size_t n) {
  std::string s(2 * n + 1, '\0');
  sodium_bin2hex(s.data(), s.size(), p, n);
  s.pop_back();
  return s;
}
template <class A>
std::string hex(const A& a) { return hex(a.data(), a.size()); }

struct Oracle {
  std::vector<json> requests;
  // Runs all requests through Node at once; an empty result when Node or the build's assets are missing.
  std::vector<json> ask(std::string& problem) {
    testsupport::TempDir dir;
    std::string in = dir.file("requests.jsonl"), out = dir.file("answers.jsonl");
    {
      std::ofstream f(in);
      for (auto& r : requests) f << r.dump() << '\n';
    }
    std::string script = std::string(TESSARY_SOURCE_DIR) + "/test/lib/ristretto-oracle.js";
    auto [status, output] = testsupport::run("node", {script, TESSARY_BINARY_DIR, in, out}, {}, std::chrono::seconds(120));
    if (status != 0) {
      problem = "node failed (" + std::to_string(status) + "): " + output;
      return {};
    }
    std::vector<json> answers;
    std::ifstream f(out);
    for (std::string line; std::getline(f, line);)
      if (!line.empty()) answers.push_back(json::parse(line));
    return answers;
  }
};

TEST(CpaceGroupAgreement, RandomInputsGiveTheSameElementsOnBothImplementations) {
  ASSERT_EQ(sodium_init() >= 0, true);
  Oracle oracle;
  std::vector<std::string> expected;
  std::vector<std::string> what;

  // Element derivation from random digests.
  for (int i = 0; i < 2000; ++i) {
    std::array<std::uint8_t, 64> u{};
    randombytes_buf(u.data(), u.size());
    oracle.requests.push_back({{"op", "hash"}, {"in", hex(u)}});
    expected.push_back(hex(secure::elementFromHash(u)));
    what.push_back("hash " + hex(u));
  }
  // Generators from random IDs, passwords (some not ASCII) and session identifiers.
  const char* const extras[] = {"", "ç", "é€", "\xf0\x9f\x94\x91"};
  for (int i = 0; i < 500; ++i) {
    char id[24], pw[9];
    std::snprintf(id, sizeof id, "%012llu", static_cast<unsigned long long>(randombytes_uniform(1000000000u)) * 1000 + i);
    std::snprintf(pw, sizeof pw, "%08u", randombytes_uniform(100000000u));
    std::string password = std::string(pw) + extras[i % 4];
    unsigned char sid[16];
    randombytes_buf(sid, sizeof sid);
    oracle.requests.push_back({{"op", "gen"}, {"dsi", peer_settings::cpaceDsi}, {"id", id}, {"pw", password}, {"sid", hex(sid, 16)}});
    expected.push_back(hex(secure::generator(peer_settings::cpaceDsi, id, password, std::string(reinterpret_cast<char*>(sid), 16))));
    what.push_back(std::string("generator ") + id);
  }
  // Products of random scalars and random elements.
  for (int i = 0; i < 500; ++i) {
    std::array<std::uint8_t, 64> u{};
    randombytes_buf(u.data(), u.size());
    auto p = secure::elementFromHash(u);
    auto s = secure::Scalar::random();
    auto q = secure::multiply(s, p);
    ASSERT_TRUE(q.has_value());
    oracle.requests.push_back({{"op", "mul"}, {"s", hex(s.bytes())}, {"p", hex(p)}});
    expected.push_back(hex(*q));
    what.push_back("product");
  }
  // Acceptance of encodings: random bytes (almost all invalid), valid elements, and valid elements with
  // the top bit set or made odd.
  for (int i = 0; i < 1000; ++i) {
    secure::Point p{};
    if (i % 4 == 0) {
      randombytes_buf(p.data(), p.size());
    } else {
      std::array<std::uint8_t, 64> u{};
      randombytes_buf(u.data(), u.size());
      p = secure::elementFromHash(u);
      if (i % 4 == 2) p[31] |= 0x80;
      if (i % 4 == 3) p[0] ^= 1;
    }
    oracle.requests.push_back({{"op", "decode"}, {"p", hex(p)}});
    // The all-zero encoding decodes (it is the identity) but is never a peer's element; random bytes
    // are never all zero in practice.
    expected.push_back(secure::isPeerElement(p) ? "true" : "false");
    what.push_back("decode " + hex(p));
  }

  std::string problem;
  auto answers = oracle.ask(problem);
  ASSERT_TRUE(problem.empty()) << problem;
  ASSERT_EQ(answers.size(), expected.size());
  int mismatches = 0, accepted = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    std::string got = answers[i].contains("ok") ? (answers[i]["ok"].get<bool>() ? "true" : "false")
                                                : answers[i].value("out", "error: " + answers[i].value("error", "?"));
    if (got == "true" && answers[i].contains("ok")) ++accepted;
    if (got != expected[i] && ++mismatches <= 5) ADD_FAILURE() << what[i] << ": libsodium " << expected[i] << ", page " << got;
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(accepted, 200) << "the decoding sample holds valid encodings too";
}

}  // namespace
