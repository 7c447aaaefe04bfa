// The sealed channel: AES-256-GCM against the Wycheproof vectors, the wire layout rebuilt from its
// definition, and the ordering rules that keep a relay from replaying, dropping, reordering or reflecting
// messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/channel.h"

namespace {

using secure::Channel;
using secure::OpenError;

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

secure::Key keyOf(std::string_view bytes) {
  secure::Key k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(bytes[i]);
  return k;
}

secure::SessionKeys sampleKeys() {
  secure::SessionKeys k;
  for (int i = 0; i < 32; ++i) {
    k.a2v[i] = static_cast<std::uint8_t>(i);
    k.v2a[i] = static_cast<std::uint8_t>(0x80 + i);
    k.confirmA[i] = 1;
    k.confirmV[i] = 2;
  }
  return k;
}

TEST(ChannelGcm, PassesTheWycheproofVectors) {
  auto path = std::filesystem::path(TESSARY_SOURCE_DIR) / "test" / "data" / "wycheproof" / "aes_gcm_test.json";
  ASSERT_TRUE(std::filesystem::exists(path)) << "the Wycheproof vectors are missing: " << path;
  std::ifstream in(path);
  auto doc = nlohmann::json::parse(in);
  int valid = 0, invalid = 0;
  for (const auto& group : doc["testGroups"]) {
    if (group["keySize"] != 256 || group["ivSize"] != 96 || group["tagSize"] != 128) continue;
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      secure::Gcm gcm(keyOf(unhex(t["key"].get<std::string>())));
      std::string iv = unhex(t["iv"].get<std::string>()), aad = unhex(t["aad"].get<std::string>());
      std::string msg = unhex(t["msg"].get<std::string>());
      std::string sealed = unhex(t["ct"].get<std::string>()) + unhex(t["tag"].get<std::string>());
      auto opened = gcm.open(iv, aad, sealed);
      if (t["result"] == "invalid") {
        ++invalid;
        EXPECT_FALSE(opened.has_value());
        continue;
      }
      ++valid;
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(*opened, msg);
      auto out = gcm.seal(iv, aad, msg);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(*out, sealed);
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

TEST(ChannelSeal, MessagesFollowTheWireLayout) {
  // Counter big-endian, then AES-GCM of kind ‖ payload under nonce 0⁴ ‖ counter and the direction byte.
  auto keys = sampleKeys();
  auto agent = Channel::forAgent(keys);
  for (std::uint64_t n = 0; n < 3; ++n) {
    std::string payload(static_cast<std::size_t>(n * 10), 'p');
    auto msg = agent.seal(secure::kindFrame, payload);
    ASSERT_TRUE(msg.has_value());
    ASSERT_EQ(msg->size(), 25 + payload.size());
    EXPECT_EQ(msg->substr(0, 8), std::string(7, '\0') + static_cast<char>(n));
    secure::Gcm a2v(keys.a2v);
    auto plain = a2v.open(std::string(11, '\0') + static_cast<char>(n), "\x01", msg->substr(8));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, "\x02" + payload);
  }
  auto viewer = Channel::forViewer(keys);
  auto msg = viewer.seal(secure::kindJson, "{}");
  secure::Gcm v2a(keys.v2a);
  EXPECT_EQ(v2a.open(std::string(12, '\0'), "\x02", msg->substr(8)), std::optional<std::string>("\x01{}"));
}

TEST(ChannelSeal, BothDirectionsOpenOnTheOtherSide) {
  auto keys = sampleKeys();
  auto agent = Channel::forAgent(keys);
  auto viewer = Channel::forViewer(keys);
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
  const std::pair<std::uint8_t, std::string> payloads[] = {
      {secure::kindJson, ""}, {secure::kindJson, R"({"type":"ack"})"}, {secure::kindFile, big}, {secure::kindFrame, "x"}};
  for (const auto& [kind, payload] : payloads) {
    auto a = agent.seal(kind, payload);
    auto v = viewer.seal(kind, payload);
    ASSERT_TRUE(a && v);
    auto atV = viewer.open(*a);
    auto atA = agent.open(*v);
    ASSERT_TRUE(atV && atA);
    EXPECT_EQ(atV->kind, kind);
    EXPECT_EQ(atA->kind, kind);
    EXPECT_TRUE(atV->data == payload);
    EXPECT_TRUE(atA->data == payload);
  }
  EXPECT_EQ(agent.outCounter(), 4u);
  EXPECT_EQ(viewer.inCounter(), 4u);
}

TEST(ChannelOpen, RefusesWhatARelayCouldDoToTheStream) {
  auto keys = sampleKeys();
  struct Case {
    const char* name;
    // Builds the messages from the agent's first three; returns what the viewer is fed, in order.
    std::vector<std::string> (*feed)(const std::vector<std::string>&, Channel& viewerOwn);
    std::vector<std::optional<OpenError>> expect;  // nullopt = opens
  };
  const Case cases[] = {
      {"replay", [](auto& m, auto&) { return std::vector{m[0], m[0]}; }, {std::nullopt, OpenError::outOfOrder}},
      {"skip", [](auto& m, auto&) { return std::vector{m[1]}; }, {OpenError::outOfOrder}},
      {"reorder", [](auto& m, auto&) { return std::vector{m[0], m[2], m[1]}; },
       {std::nullopt, OpenError::outOfOrder, std::nullopt}},
      {"24 bytes", [](auto& m, auto&) { return std::vector{m[0].substr(0, 24)}; }, {OpenError::tooShort}},
      {"tampered", [](auto& m, auto&) {
         auto t = m[0];
         t[12] ^= 1;
         return std::vector{t, m[0], m[1]};
       },
       // The forged message used up number 0.
       {OpenError::notAuthentic, OpenError::outOfOrder, std::nullopt}},
      {"counter changed", [](auto& m, auto&) {
         auto t = m[1];
         t[7] = 0;
         return std::vector{t};
       },
       {OpenError::notAuthentic}},
      {"reflected", [](auto&, Channel& own) { return std::vector{*own.seal(secure::kindJson, "{}")}; },
       {OpenError::notAuthentic}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = Channel::forAgent(keys);
    auto viewer = Channel::forViewer(keys);
    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i) sent.push_back(*agent.seal(secure::kindJson, std::string(i + 1, 'm')));
    auto fed = c.feed(sent, viewer);
    ASSERT_EQ(fed.size(), c.expect.size());
    for (std::size_t i = 0; i < fed.size(); ++i) {
      auto r = viewer.open(fed[i]);
      if (c.expect[i]) {
        ASSERT_FALSE(r.has_value()) << "message " << i;
        EXPECT_EQ(r.error(), *c.expect[i]) << "message " << i << ": " << secure::describe(r.error());
      } else {
        EXPECT_TRUE(r.has_value()) << "message " << i << ": " << secure::describe(r.error());
      }
    }
  }
}

}  // namespace
