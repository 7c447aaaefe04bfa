// Base64, Ed25519 against published vectors, and the manifest signature check under hostile changes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "update/base64.h"
#include "update/ed25519.h"
#include "update/manifest.h"

namespace {

using update::base64Decode;
using update::base64Encode;
namespace ed25519 = update::ed25519;

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// ---- base64 ------------------------------------------------------------------------------------------

TEST(UpdateBase64, KnownEncodings) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : cases) {
    EXPECT_EQ(base64Encode(plain), coded);
    auto back = base64Decode(coded);
    ASSERT_TRUE(back.has_value()) << coded;
    EXPECT_EQ(*back, plain);
  }
  // Every byte value, through both "+" and "/".
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
  EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
}

TEST(UpdateBase64, RefusesAnythingButCanonicalStandardForm) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm9vYg",    // padding missing, longer input
      "Zh==",      // unused bits not zero
      "Zm9=",      // unused bits not zero
      "Zg==Zg==",  // padding in the middle
      "====",      // padding only
      "Z===",      // three padding characters
      "=Zm9",      // padding first
      "Zm9v\n",    // line break
      "Zm 9v",     // space
      " Zm9v",     // leading space
      "-_8=",      // URL-safe alphabet
      "Zm9*",      // not an alphabet character
  };
  for (const char* b : bad) EXPECT_FALSE(base64Decode(b).has_value()) << '"' << b << '"';
  EXPECT_FALSE(base64Decode(std::string("Zm9v\0\0\0\0", 8)).has_value());
}

// ---- Ed25519: RFC 8032 section 7.1 -------------------------------------------------------------------

struct RfcVector {
  const char* name;
  std::string seed, pub, msg, sig;
};

std::vector<RfcVector> rfcVectors() {
  return {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
      "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
      "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
      "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
      "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
      "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
      "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
      "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
      "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
      "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
      "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
      "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
      "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
      "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
      "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
      "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
      "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
      "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
      "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
      "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
      "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
      "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
      "c60c905c15fc910840b94c00a0b9d0",
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
       "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
  };
}

TEST(UpdateEd25519, Rfc8032Vectors) {
  for (const auto& v : rfcVectors()) {
    SCOPED_TRACE(v.name);
    std::string seed = unhex(v.seed), pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
    if (std::string(v.name) == "TEST 1024") {
      ASSERT_EQ(msg.size(), 1023u);
    }
    EXPECT_EQ(ed25519::publicKeyFromSeed(seed), pub);
    EXPECT_EQ(ed25519::sign(seed, msg), sig);
    EXPECT_TRUE(ed25519::verify(pub, msg, sig));
    EXPECT_FALSE(ed25519::verify(pub, msg + "x", sig));
    if (!msg.empty()) {
      EXPECT_FALSE(ed25519::verify(pub, msg.substr(0, msg.size() - 1), sig));
    }
  }
  // A signature holds only under its own key.
  auto v = rfcVectors();
  EXPECT_FALSE(ed25519::verify(unhex(v[1].pub), unhex(v[0].msg), unhex(v[0].sig)));
}

TEST(UpdateEd25519, BadLengthsAreInvalid) {
  auto v = rfcVectors()[1];
  std::string pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
  EXPECT_FALSE(ed25519::verify(pub.substr(0, 31), msg, sig));
  EXPECT_FALSE(ed25519::verify(pub + '\0', msg, sig));
  EXPECT_FALSE(ed25519::verify(pub, msg, sig.substr(0, 63)));
  EXPECT_FALSE(ed25519::verify(pub, msg, sig + '\0'));
  EXPECT_FALSE(ed25519::verify(pub, msg, ""));
  EXPECT_FALSE(ed25519::publicKeyFromSeed(unhex(v.seed).substr(0, 31)).has_value());
  EXPECT_FALSE(ed25519::sign(unhex(v.seed) + "x", msg).has_value());
}

// S + ℓ (little-endian), the same scalar modulo the group order: RFC 8032 requires it to be refused.
std::string addOrderToS(const std::string& sig) {
  static const uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                    0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  std::string out = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = static_cast<uint8_t>(out[32 + i]) + order[i] + carry;
    out[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return out;
}

TEST(UpdateEd25519, NonCanonicalScalarIsRefused) {
  for (const auto& v : rfcVectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_FALSE(ed25519::verify(unhex(v.pub), unhex(v.msg), addOrderToS(unhex(v.sig))));
  }
}

// ---- Ed25519: Wycheproof -----------------------------------------------------------------------------

TEST(UpdateEd25519, WycheproofVerdicts) {
  std::string path = std::string(TESSARY_SOURCE_DIR) + "/test/data/wycheproof/ed25519_test.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "the Wycheproof vectors are missing: " << path;
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << path << " is not JSON";
  size_t run = 0;
  for (const auto& group : doc.at("testGroups")) {
    std::string pub = unhex(group.at("publicKey").at("pk").get<std::string>());
    for (const auto& t : group.at("tests")) {
      bool expected = t.at("result").get<std::string>() == "valid";
      bool got = ed25519::verify(pub, unhex(t.at("msg").get<std::string>()), unhex(t.at("sig").get<std::string>()));
      EXPECT_EQ(got, expected) << "tcId " << t.at("tcId") << " " << t.at("comment") << " " << t.at("flags");
      ++run;
    }
  }
  EXPECT_EQ(run, doc.at("numberOfTests").get<size_t>());
}

// ---- the manifest's signature ------------------------------------------------------------------------

constexpr const char* kContext = "Tessary update manifest v01";

struct Signed {
  update::Manifest m;
  std::string pubB64;
};

Signed signedManifest() {
  std::string seed = unhex(rfcVectors()[2].seed);
  Signed s;
  s.m.version = "0.9.0";
  s.m.size = 48213504;
  s.m.sha256 = "5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef";
  s.m.url = "https://example.com/download/Tessary-Viravev.exe";
  s.m.sig = base64Encode(*ed25519::sign(seed, s.m.signedMessage(kContext)));
  s.pubB64 = base64Encode(*ed25519::publicKeyFromSeed(seed));
  return s;
}

std::string flipBit(const std::string& s, size_t byte, int bit = 0) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) out += i == byte ? static_cast<char>(s[i] ^ (1 << bit)) : s[i];
  return out;
}

TEST(UpdateSignature, ValidManifestVerifies) {
  auto s = signedManifest();
  EXPECT_TRUE(s.m.verify(s.pubB64, kContext));
  EXPECT_FALSE(s.m.verify(s.pubB64, "Tessary update manifest v02"));
}

TEST(UpdateSignature, HostileChangesAreRefused) {
  using Change = std::function<void(update::Manifest&, std::string& pub)>;
  auto sigBytes = [](const update::Manifest& m) { return *base64Decode(m.sig); };
  const std::pair<const char*, Change> changes[] = {
      {"version bit", [](auto& m, auto&) { m.version = flipBit(m.version, 2); }},
      {"version longer", [](auto& m, auto&) { m.version += ".0"; }},
      {"size bit", [](auto& m, auto&) { m.size ^= 1; }},
      {"size negated", [](auto& m, auto&) { m.size = -m.size; }},
      {"sha256 bit", [](auto& m, auto&) { m.sha256 = flipBit(m.sha256, 10); }},
      {"sha256 upper case", [](auto& m, auto&) { m.sha256[0] = 'F'; }},
      {"url bit", [](auto& m, auto&) { m.url = flipBit(m.url, m.url.size() - 1); }},
      {"url trailing slash", [](auto& m, auto&) { m.url += "/"; }},
      {"signature bit in R", [&](auto& m, auto&) { m.sig = base64Encode(flipBit(sigBytes(m), 0)); }},
      {"signature bit in S", [&](auto& m, auto&) { m.sig = base64Encode(flipBit(sigBytes(m), 40, 3)); }},
      {"signature S + order", [&](auto& m, auto&) { m.sig = base64Encode(addOrderToS(sigBytes(m))); }},
      {"signature short", [&](auto& m, auto&) { m.sig = base64Encode(sigBytes(m).substr(0, 63)); }},
      {"signature long", [&](auto& m, auto&) { m.sig = base64Encode(sigBytes(m) + '\0'); }},
      {"signature empty", [](auto& m, auto&) { m.sig.clear(); }},
      {"signature without padding", [](auto& m, auto&) { m.sig.resize(m.sig.size() - 2); }},
      {"signature with a line break", [](auto& m, auto&) { m.sig.insert(44, "\n"); }},
      {"signature in URL-safe base64",
       [&](auto& m, auto&) {
         // The same bytes with a "+" or "/" somewhere, written in the URL-safe alphabet.
         std::string bytes = sigBytes(m);
         bytes[0] = static_cast<char>(0xfb);
         std::string std64 = base64Encode(bytes), url64 = std64;
         for (auto& c : url64) c = c == '+' ? '-' : c == '/' ? '_' : c;
         m.sig = url64;
       }},
      {"key bit", [](auto&, auto& pub) { pub = base64Encode(flipBit(*base64Decode(pub), 5)); }},
      {"key 31 bytes", [](auto&, auto& pub) { pub = base64Encode(base64Decode(pub)->substr(0, 31)); }},
      {"key 33 bytes", [](auto&, auto& pub) { pub = base64Encode(*base64Decode(pub) + '\0'); }},
      {"key without padding", [](auto&, auto& pub) { pub.pop_back(); }},
      {"key empty", [](auto&, auto& pub) { pub.clear(); }},
      {"key with white space", [](auto&, auto& pub) { pub += "\n"; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    auto s = signedManifest();
    ASSERT_TRUE(s.m.verify(s.pubB64, kContext));
    change(s.m, s.pubB64);
    EXPECT_FALSE(s.m.verify(s.pubB64, kContext));
  }
}

TEST(UpdateSignature, BuildCarriesAUsablePublicKey) {
  // A key file that does not hold one 32-byte key would silently turn every offer off.
  std::string key = update::publicKey();
  auto raw = base64Decode(key);
  ASSERT_TRUE(raw.has_value()) << "the update public key is not standard base64: \"" << key << '"';
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_EQ(key.size(), 44u);
}

}  // namespace
