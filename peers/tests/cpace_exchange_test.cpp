// The agent's side of the key exchange against the group's published vectors and against the viewer's
// steps: the same keys on both ends, tags that only a matching password produces, and every malformed or
// degenerate point refused.
#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "common/cpace.h"
#include "peer_settings.h"

namespace {

using secure::ExchangeError;

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) { return hex(a.data(), N); }

template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view bytes) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N && i < bytes.size(); ++i) a[i] = static_cast<std::uint8_t>(bytes[i]);
  return a;
}

std::string str(const auto& a) { return std::string(reinterpret_cast<const char*>(a.data()), a.size()); }

const std::string kDsi = peer_settings::cpaceDsi;

// RFC 9496, appendix A.1: encodings of B·0 … B·15.
const char* const kMultiples[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76",
    "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919",
    "94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259",
    "da80862773358b466ffadfe0b3293ab3d9fd53c5ea6c955358f568322daf6a57",
    "e882b131016b52c1d3337080187cf768423efccbb517bb495ab812c4160ff44e",
    "f64746d3c92b13050ed8d80236a7f0007c3b3f962f5ba793d19a601ebb1df403",
    "44f53520926ec81fbd5a387845beb7df85a96a24ece18738bdcfa6a7822a176d",
    "903293d8f2287ebe10e2374dc1a53e0bc887e592699f02d077d5263cdd55601c",
    "02622ace8f7303a31cafc63f8fc48fdc16e1c8c8d234b2f0d6685282a9076031",
    "20706fd788b2720a1ed2a5dad4952b01f413bcf0e7564de8cdc816689e2db95f",
    "bce83f8ba5dd2fa572864c24ba1810f9522bc6004afe95877ac73241cafdab42",
    "e4549ee16b9aa03099ca208c67adafcafa4c3f3e4e5303de6026e3ca8ff84460",
    "aa52e000df2e16f55fb1032fc33bc42742dad6bd5a8fc0be0167436c5948501f",
    "46376b80f409b29dc2b5f6f0c52591990896e5716f41477cd30085ab7f10301e",
    "e0c418f7c8d9c4cdd7395b93ea124f3ad99021bb681dfc3302a9d99a2e53e64e",
};

// RFC 9496, appendix A.3: element derivation from 64 uniform bytes.
const std::pair<const char*, const char*> kDerivations[] = {
    {"5d1be09e3d0c82fc538112490e35701979d99e06ca3e2b5b54bffe8b4dc772c14d98b696a1bbfb5ca32c436cc61c16563790306c79eaca7705668b47dffe5bb6",
     "3066f82a1a747d45120d1740f14358531a8f04bbffe6a819f86dfe50f44a0a46"},
    {"f116b34b8f17ceb56e8732a60d913dd10cce47a6d53bee9204be8b44f6678b270102a56902e2488c46120e9276cfe54638286b9e4b3cdb470b542d46c2068d38",
     "f26e5b6f7d362d2d2a94c5d0e7602cb4773c95a2e5c31a64f133189fa76ed61b"},
    {"8422e1bbdaab52938b81fd602effb6f89110e1e57208ad12d9ad767e2e25510c27140775f9337088b982d83d7fcf0b2fa1edffe51952cbe7365e95c86eaf325c",
     "006ccd2a9e6867e6a2c5cea83d3302cc9de128dd2a9a57dd8ee7b9d7ffe02826"},
    {"ac22415129b61427bf464e17baee8db65940c233b98afce8d17c57beeb7876c2150d15af1cb1fb824bbd14955f2b57d08d388aab431a391cfc33d5bafb5dbbaf",
     "f8f0c87cf237953c5890aec3998169005dae3eca1fbb04548c635953c817f92a"},
    {"165d697a1ef3d5cf3c38565beefcf88c0f282b8e7dbd28544c483432f1cec7675debea8ebb4e5fe7d6f6e5db15f15587ac4d4d4a1de7191e0c1ca6664abcc413",
     "ae81e7dedf20a497e10c304a765c1767a42d6e06029758d2d7e8ef7cc4c41179"},
    {"a836e6c9a9ca9f1e8d486273ad56a78c70cf18f0ce10abb1c7172ddd605d7fd2979854f47ae1ccf204a33102095b4200e5befc0465accc263175485f0e17ea5c",
     "e2705652ff9f5e44d3e841bf1c251cf7dddb77d140870d1ab2ed64f1a9ce8628"},
    {"2cdc11eaeb95daf01189417cdddbf95952993aa9cb9c640eb5058d09702c74622c9965a697a3b345ec24ee56335b556e677b30e6f90ac77d781064f866a3c982",
     "80bd07262511cdde4863f8a7434cef696750681cb9510eea557088f76d9e5065"},
};

// Encodings that the decoding rules of RFC 9496 refuse.
const char* const kBadEncodings[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // s = 1 is negative (odd)
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // s = p, not reduced
    "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // s = p + 2, not reduced
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // top bit set
    "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2df6",  // B·1 with its top bit set
};

TEST(CpaceGroup, SmallMultiplesOfTheBasePointMatchThePublishedEncodings) {
  // B·0 is the identity: the multiplication refuses to produce it.
  std::array<std::uint8_t, 32> zero{};
  EXPECT_FALSE(secure::multiplyBase(secure::Scalar(zero)).has_value());
  for (int k = 1; k < 16; ++k) {
    std::array<std::uint8_t, 32> s{};
    s[0] = static_cast<std::uint8_t>(k);
    auto p = secure::multiplyBase(secure::Scalar(s));
    ASSERT_TRUE(p.has_value()) << k;
    EXPECT_EQ(hex(*p), kMultiples[k]) << "B·" << k;
    EXPECT_TRUE(secure::isPeerElement(*p));
  }
}

TEST(CpaceGroup, ElementDerivationMatchesThePublishedVectors) {
  for (auto [in, out] : kDerivations) {
    EXPECT_EQ(hex(secure::elementFromHash(arr<64>(unhex(in)))), out) << in;
  }
}

TEST(CpaceGroup, RefusesNonCanonicalEncodingsAndTheIdentity) {
  for (const char* bad : kBadEncodings) EXPECT_FALSE(secure::isPeerElement(arr<32>(unhex(bad)))) << bad;
  secure::Point identity{};
  EXPECT_FALSE(secure::isPeerElement(identity));
}

TEST(CpaceGroup, ScalarMultiplicationRefusesAnIdentityResult) {
  // libsodium's validity check alone takes the identity's encoding for a valid element; it is the
  // multiplication's failure that stops it from becoming a shared point.
  secure::Point identity{};
  ASSERT_EQ(crypto_core_ristretto255_is_valid_point(identity.data()), 1);
  EXPECT_FALSE(secure::multiply(secure::Scalar::random(), identity).has_value());
}

TEST(CpaceGroup, RandomScalarsAreReducedAndNonZero) {
  // ℓ = 2^252 + 27742317777372353535851937790883648493: a reduced scalar has at most 253 bits.
  for (int i = 0; i < 200; ++i) {
    auto s = secure::Scalar::random();
    EXPECT_FALSE(s.isZero());
    EXPECT_LT(s.bytes()[31], 0x20);
  }
  // ℓ itself reduces to 0, ℓ + 1 to 1.
  std::array<std::uint8_t, 64> l{};
  auto lbytes = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  for (int i = 0; i < 32; ++i) l[i] = static_cast<std::uint8_t>(lbytes[i]);
  EXPECT_TRUE(secure::Scalar::reduce(l).isZero());
  l[0] += 1;
  auto one = secure::Scalar::reduce(l);
  EXPECT_EQ(hex(one.bytes()), "0100000000000000000000000000000000000000000000000000000000000000");
}

TEST(CpaceExchange, BothSidesDeriveTheSameKeysAndAcceptEachOthersTags) {
  secure::AgentExchange agent(kDsi, "123456789012", "12345678");
  auto viewer = secure::viewerRespond(kDsi, "123456789012", "12345678", str(agent.sid()), str(agent.pub()));
  ASSERT_TRUE(viewer.has_value()) << secure::describe(viewer.error());
  auto done = agent.finish(str(viewer->pub), str(viewer->viewerTag));
  ASSERT_TRUE(done.has_value()) << secure::describe(done.error());
  EXPECT_EQ(done->agentTag, viewer->expectedAgentTag);
  EXPECT_EQ(done->keys.a2v, viewer->keys.a2v);
  EXPECT_EQ(done->keys.v2a, viewer->keys.v2a);
  EXPECT_EQ(done->keys.confirmA, viewer->keys.confirmA);
  EXPECT_EQ(done->keys.confirmV, viewer->keys.confirmV);
  std::set<secure::Key> distinct{done->keys.a2v, done->keys.v2a, done->keys.confirmA,
                                 done->keys.confirmV};
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_NE(done->agentTag, viewer->viewerTag);
}

TEST(CpaceExchange, TheKeysFollowTheTranscriptAndIskLayout) {
  // Recomputes the key schedule from its definition with the primitives themselves: the transcript is
  // DSI ‖ sid ‖ Ya ‖ Yv, ISK = SHA-512("ISK" ‖ transcript ‖ K), each key SHA-256(ISK ‖ label).
  std::array<std::uint8_t, 32> a{}, v{};
  a[0] = 7;
  v[0] = 11;
  std::string sid(16, 'S');
  auto g = secure::generator(kDsi, "1", "2", sid);
  auto ya = *secure::multiply(secure::Scalar(a), g);
  auto yv = *secure::multiply(secure::Scalar(v), g);
  auto k = *secure::multiply(secure::Scalar(v), ya);
  std::string transcript = kDsi + sid + str(ya) + str(yv);
  ASSERT_EQ(transcript.size(), 109u);
  std::string iskIn = "ISK" + transcript + str(k);
  ASSERT_EQ(iskIn.size(), 144u);
  unsigned char isk[64];
  crypto_hash_sha512(isk, reinterpret_cast<const unsigned char*>(iskIn.data()), iskIn.size());
  auto keyFor = [&](const std::string& label) {
    std::string in(reinterpret_cast<char*>(isk), 64);
    in += label;
    secure::Key out{};
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(in.data()), in.size());
    return out;
  };
  auto keys = secure::deriveKeys(transcript, k);
  EXPECT_EQ(keys.a2v, keyFor("a2v"));
  EXPECT_EQ(keys.v2a, keyFor("v2a"));
  EXPECT_EQ(keys.confirmA, keyFor("confirm-a"));
  EXPECT_EQ(keys.confirmV, keyFor("confirm-v"));
  secure::Tag tag{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, keys.confirmV.data(), 32);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(transcript.data()), transcript.size());
  crypto_auth_hmacsha256_final(&st, tag.data());
  EXPECT_EQ(secure::confirmationTag(keys.confirmV, transcript), tag);
  // K is the same from both ends.
  EXPECT_EQ(*secure::multiply(secure::Scalar(a), yv), k);
}

TEST(CpaceExchange, AWrongPasswordOnEitherSideIsAWrongTag) {
  for (auto [agentPw, viewerPw] : {std::pair{"12345678", "12345679"}, std::pair{"87654321", "12345678"}}) {
    secure::AgentExchange agent(kDsi, "123456789012", agentPw);
    auto viewer = secure::viewerRespond(kDsi, "123456789012", viewerPw, str(agent.sid()), str(agent.pub()));
    ASSERT_TRUE(viewer.has_value());
    auto done = agent.finish(str(viewer->pub), str(viewer->viewerTag));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), ExchangeError::wrongTag);
  }
  // Another computer ID changes the generator just as much.
  secure::AgentExchange agent(kDsi, "123456789012", "12345678");
  auto viewer = secure::viewerRespond(kDsi, "123456789013", "12345678", str(agent.sid()), str(agent.pub()));
  auto refused = agent.finish(str(viewer->pub), str(viewer->viewerTag));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ExchangeError::wrongTag);
}

TEST(CpaceExchange, EveryExchangeDrawsAFreshSessionAndScalar) {
  secure::AgentExchange a1(kDsi, "123456789012", "12345678"), a2(kDsi, "123456789012", "12345678");
  EXPECT_NE(a1.sid(), a2.sid());
  EXPECT_NE(a1.pub(), a2.pub());
  auto v1 = secure::viewerRespond(kDsi, "123456789012", "12345678", str(a1.sid()), str(a1.pub()));
  auto v2 = secure::viewerRespond(kDsi, "123456789012", "12345678", str(a1.sid()), str(a1.pub()));
  EXPECT_NE(v1->pub, v2->pub);
  EXPECT_NE(v1->viewerTag, v2->viewerTag);
  // Both answers are still valid for the one agent exchange.
  EXPECT_TRUE(a1.finish(str(v2->pub), str(v2->viewerTag)).has_value());
}

TEST(CpaceExchange, TheAgentRefusesMalformedViewerPoints) {
  secure::AgentExchange agent(kDsi, "123456789012", "12345678");
  auto viewer = secure::viewerRespond(kDsi, "123456789012", "12345678", str(agent.sid()), str(agent.pub()));
  std::string tag = str(viewer->viewerTag);
  std::string good = str(viewer->pub);
  struct Case {
    std::string point, tag;
    ExchangeError error;
  };
  std::string topBit = good;
  topBit[31] = static_cast<char>(topBit[31] | 0x80);
  const Case cases[] = {
      {std::string(32, '\0'), tag, ExchangeError::identity},
      {good.substr(0, 31), tag, ExchangeError::badLength},
      {good + "x", tag, ExchangeError::badLength},
      {good, tag.substr(0, 31), ExchangeError::badLength},
      {good, tag + "x", ExchangeError::badLength},
      {topBit, tag, ExchangeError::badPoint},
      {unhex(kBadEncodings[0]), tag, ExchangeError::badPoint},
      {unhex(kBadEncodings[1]), tag, ExchangeError::badPoint},
  };
  for (const auto& c : cases) {
    auto r = agent.finish(c.point, c.tag);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << secure::describe(r.error());
  }
  // The refusals did not spoil the exchange for the genuine answer.
  EXPECT_TRUE(agent.finish(good, tag).has_value());
}

TEST(CpaceExchange, TheViewerRefusesMalformedAgentOpenings) {
  secure::AgentExchange agent(kDsi, "123456789012", "12345678");
  std::string sid = str(agent.sid()), pub = str(agent.pub());
  struct Case {
    std::string sid, point;
    ExchangeError error;
  };
  const Case cases[] = {
      {sid.substr(0, 15), pub, ExchangeError::badLength},
      {sid + "x", pub, ExchangeError::badLength},
      {sid, pub.substr(0, 31), ExchangeError::badLength},
      {sid, pub + "x", ExchangeError::badLength},
      {sid, std::string(32, '\0'), ExchangeError::identity},
      {sid, unhex(kBadEncodings[3]), ExchangeError::badPoint},
  };
  for (const auto& c : cases) {
    auto r = secure::viewerRespond(kDsi, "123456789012", "12345678", c.sid, c.point);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << secure::describe(r.error());
  }
}

}  // namespace
