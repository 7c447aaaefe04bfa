// The update offer end to end against a loopback download server: fetch, status, decoding, signature,
// version, official address, prompt and opener. Every refusal must be silent (no prompt) and name the
// check that refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "build_settings.h"
#include "platform/platform.h"
#include "update/base64.h"
#include "update/ed25519.h"
#include "update/manifest.h"
#include "update/offer.h"
#include "offer_outcome.h"
#include "sys.h"
#include "upstream.h"

using namespace std::chrono_literals;
using platform::Answer;
using update::Offer;
using testsupport::Upstream;
using testsupport::UpstreamExchange;

namespace {

constexpr const char* kName = "Tessary-Viravev";
constexpr const char* kCurrent = "0.8.6";
constexpr const char* kManifestPath = "/download/Tessary-Viravev.json";

std::string randomSeed() {
  std::string seed(32, '\0');
  EXPECT_TRUE(platform::secureRandom(seed.data(), seed.size()));
  return seed;
}

// What the download server answers for the manifest's address.
using Responder = std::function<void(UpstreamExchange&)>;

Responder ok(std::string body) {
  return [body](UpstreamExchange& ex) { ex.reply(200, body); };
}

class UpdateOffer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      testsupport::unsetEnv(v);
    seed_ = randomSeed();
    server_.setScript([this](UpstreamExchange& ex) {
      Responder r;
      {
        std::lock_guard lock(mu_);
        auto it = routes_.find(ex.request().target);
        if (it != routes_.end()) r = it->second;
      }
      if (r)
        r(ex);
      else
        ex.reply(404, "not found\n", {{"Content-Type", "text/plain"}});
    });
  }

  void route(const std::string& target, Responder r) {
    std::lock_guard lock(mu_);
    routes_[target] = std::move(r);
  }
  void serveManifest(Responder r) { route(kManifestPath, std::move(r)); }

  std::string official() const { return server_.url() + "/download/" + kName + ".exe"; }

  // A manifest for `version` at the official address, signed with the test key and the build's label.
  update::Manifest manifest(const std::string& version = "0.9.0") const {
    update::Manifest m;
    m.version = version;
    m.size = 48213504;
    m.sha256 = "5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef";
    m.url = official();
    return sign(m);
  }
  update::Manifest sign(update::Manifest m) const {
    m.sig = update::base64Encode(*update::ed25519::sign(seed_, m.signedMessage(settings::updateContext)));
    return m;
  }
  std::string publicKey() const { return update::base64Encode(*update::ed25519::publicKeyFromSeed(seed_)); }

  // The build's configuration, pointed at the test server and key, with recording seams. The time limit
  // is raised so that a busy test machine cannot turn a good exchange into a timeout; the test of the
  // limit itself puts the build's value back.
  update::OfferConfig config() {
    auto c = update::buildOfferConfig();
    c.fetchLimit = 10s;
    c.downloadBase = server_.url();
    c.publicKey = publicKey();
    c.httpsOnly = false;
    c.ask = [this](const std::string& title, const std::string& text) {
      prompts_.push_back({title, text});
      return answer_;
    };
    c.open = [this](const std::string& url) {
      opened_.push_back(url);
      return openResult_;
    };
    return c;
  }

  Offer offer() { return update::offerWith(config(), kName, kCurrent); }

  struct Prompt {
    std::string title, text;
  };

  std::string seed_;
  std::mutex mu_;
  std::map<std::string, Responder> routes_;
  Answer answer_ = Answer::Yes;
  bool openResult_ = true;
  std::vector<Prompt> prompts_;
  std::vector<std::string> opened_;
  // Last, so that it is destroyed first: its threads run the script, which reads mu_ and routes_.
  Upstream server_;
};

TEST_F(UpdateOffer, NewerSignedReleaseIsOfferedAndOpenedOnYes) {
  serveManifest(ok(update::encodeManifest(manifest("0.9.0"))));
  EXPECT_EQ(offer(), Offer::Opened);
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0].title, "Tessary");
  EXPECT_EQ(prompts_[0].text,
            "A versão 0.9.0 está disponível. Deseja abrir o download oficial agora? Escolha Não para continuar "
            "nesta versão.");
  EXPECT_EQ(opened_, std::vector<std::string>{official()});

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, kManifestPath);
}

TEST_F(UpdateOffer, AnythingButYesKeepsTheRunningVersion) {
  serveManifest(ok(update::encodeManifest(manifest())));
  for (Answer a : {Answer::No, Answer::Unavailable}) {
    prompts_.clear();
    answer_ = a;
    EXPECT_EQ(offer(), Offer::Declined);
    EXPECT_EQ(prompts_.size(), 1u);
    EXPECT_TRUE(opened_.empty());
  }
  // Yes, but the default handler cannot be started.
  answer_ = Answer::Yes;
  openResult_ = false;
  EXPECT_EQ(offer(), Offer::NotOpened);
  EXPECT_EQ(opened_.size(), 1u);
}

// Each case is served in place of the manifest; none may reach the prompt, and each is refused by the
// check that it is meant for.
TEST_F(UpdateOffer, RefusedManifestsNeverPrompt) {
  auto changed = [this](std::function<void(update::Manifest&)> change) {
    auto m = manifest();
    change(m);
    return update::encodeManifest(m);
  };
  auto signedAs = [this](std::function<void(update::Manifest&)> change) {
    auto m = manifest();
    change(m);
    return update::encodeManifest(sign(m));
  };
  auto good = manifest();
  // The JSON of a good manifest with one member's text replaced, the signature still over the good values.
  auto rewritten = [&](const std::string& from, const std::string& to) {
    std::string j = update::encodeManifest(good);
    auto at = j.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return j.replace(at, from.size(), to);
  };
  std::string otherSeed = randomSeed();
  std::string padded = update::encodeManifest(good);
  padded.insert(padded.size() - 2, std::string(update::kManifestLimit + 1 - padded.size() + 1, ' '));
  ASSERT_EQ(padded.find('}') + 1, update::kManifestLimit + 1);

  struct Case {
    const char* name;
    Responder responder;
    Offer why;
  };
  const Case cases[] = {
      {"unsigned", ok(changed([](auto& m) { m.sig.clear(); })), Offer::BadSignature},
      {"signed with another key",
       ok(changed([&](auto& m) {
         m.sig = update::base64Encode(*update::ed25519::sign(otherSeed, m.signedMessage(settings::updateContext)));
       })), Offer::BadSignature},
      {"signed with another label",
       ok(changed([&](auto& m) { m.sig = update::base64Encode(*update::ed25519::sign(seed_, m.signedMessage("x"))); })), Offer::BadSignature},
      {"version changed", ok(changed([](auto& m) { m.version = "0.9.1"; })), Offer::BadSignature},
      {"size changed", ok(changed([](auto& m) { m.size += 1; })), Offer::BadSignature},
      {"sha256 changed", ok(changed([](auto& m) { m.sha256[5] = 'e'; })), Offer::BadSignature},
      {"url changed", ok(changed([](auto& m) { m.url += "?"; })), Offer::BadSignature},
      {"same version", ok(signedAs([](auto& m) { m.version = "0.8.6"; })), Offer::NotNewer},
      {"older version", ok(signedAs([](auto& m) { m.version = "0.8.5"; })), Offer::NotNewer},
      {"equal with a zero part", ok(signedAs([](auto& m) { m.version = "0.8.6.0"; })), Offer::NotNewer},
      {"pre-release counts as 0", ok(signedAs([](auto& m) { m.version = "0.9-beta"; })), Offer::NotNewer},
      {"url in upper case", ok(signedAs([](auto& m) {
         for (auto& c : m.url) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       })), Offer::NotOfficial},
      {"url letter case of the name", ok(signedAs([&](auto& m) { m.url = server_.url() + "/download/tessary-viravev.exe"; })), Offer::NotOfficial},
      {"url with a trailing slash", ok(signedAs([](auto& m) { m.url += "/"; })), Offer::NotOfficial},
      {"url of another name", ok(signedAs([&](auto& m) { m.url = server_.url() + "/download/Other.exe"; })), Offer::NotOfficial},
      {"url of another server", ok(signedAs([](auto& m) { m.url = "https://example.com/download/Tessary-Viravev.exe"; })), Offer::NotOfficial},
      {"url empty", ok(signedAs([](auto& m) { m.url.clear(); })), Offer::NotOfficial},
      {"a zero character in the version", ok(signedAs([](auto& m) { m.version = std::string("1.0\0", 4); })), Offer::UnshowableText},
      {"size as a string", ok(rewritten("\"size\": 48213504", "\"size\": \"48213504\"")), Offer::BadManifest},
      {"size with a fraction", ok(rewritten("\"size\": 48213504", "\"size\": 48213504.0")), Offer::BadManifest},
      {"size with an exponent", ok(rewritten("\"size\": 48213504", "\"size\": 48213504e0")), Offer::BadManifest},
      {"version as a number", ok([&] {
         auto m = manifest("1");
         std::string j = update::encodeManifest(m);
         return j.replace(j.find("\"1\""), 3, "1");
       }()), Offer::BadManifest},
      {"malformed JSON", ok("{\"version\": \"0.9.0\","), Offer::BadManifest},
      {"not JSON", ok("<html>Tessary</html>"), Offer::BadManifest},
      {"empty body", ok(""), Offer::BadManifest},
      {"value ends after 16,384 bytes", ok(padded), Offer::BadManifest},
      {"status 204", [](UpstreamExchange& ex) { ex.write("HTTP/1.1 204 No Content\r\n\r\n"); }, Offer::NoManifest},
      {"status 304", [](UpstreamExchange& ex) { ex.write("HTTP/1.1 304 Not Modified\r\n\r\n"); }, Offer::NoManifest},
      {"status 404 with a good manifest", [&](UpstreamExchange& ex) { ex.reply(404, update::encodeManifest(good)); }, Offer::NoManifest},
      {"status 500 with a good manifest", [&](UpstreamExchange& ex) { ex.reply(500, update::encodeManifest(good)); }, Offer::NoManifest},
      {"status 203 with a good manifest", [&](UpstreamExchange& ex) { ex.reply(203, update::encodeManifest(good)); }, Offer::NoManifest},
      {"connection closed without a reply", [](UpstreamExchange& ex) { ex.closeAfter(); }, Offer::NoManifest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prompts_.clear();
    serveManifest(c.responder);
    EXPECT_EQ(offer(), c.why);
    EXPECT_TRUE(prompts_.empty());
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(UpdateOffer, AcceptedShapesOfAGoodManifest) {
  auto good = manifest();
  std::string json = update::encodeManifest(good);
  std::string atLimit = json;
  atLimit.insert(atLimit.size() - 2, std::string(update::kManifestLimit - atLimit.size() + 1, ' '));
  ASSERT_EQ(atLimit.find('}') + 1, update::kManifestLimit);

  const std::pair<const char*, Responder> cases[] = {
      {"trailing data after the manifest", ok(json + "\n<!-- served by a CDN -->\n" + std::string(40000, '#'))},
      {"a second JSON value after it", ok(json + R"({"version":"99.0"})")},
      {"value ends exactly at 16,384 bytes", ok(atLimit)},
      {"unknown members", ok(json.insert(1, "\"notes\": {\"pt\": \"Correções\"}, \"channel\": 1,"))},
      {"redirected", [&](UpstreamExchange& ex) {
         ex.reply(302, "", {{"Location", "/mirror/Tessary-Viravev.json"}});
       }},
  };
  route("/mirror/Tessary-Viravev.json", ok(json));
  for (const auto& [name, responder] : cases) {
    SCOPED_TRACE(name);
    prompts_.clear();
    opened_.clear();
    serveManifest(responder);
    EXPECT_EQ(offer(), Offer::Opened);
    EXPECT_EQ(prompts_.size(), 1u);
    EXPECT_EQ(opened_, std::vector<std::string>{official()});
  }
}

TEST_F(UpdateOffer, SlowServerIsGivenUpAfterTheTimeLimit) {
  auto c = config();
  c.fetchLimit = update::buildOfferConfig().fetchLimit;
  ASSERT_EQ(c.fetchLimit, 2000ms);
  std::string json = update::encodeManifest(manifest());
  struct Case {
    const char* name;
    Responder responder;
    Offer why;
  };
  const Case cases[] = {
      {"no reply head for 3 s", [json](UpstreamExchange& ex) {
         if (ex.sleep(3s)) ex.reply(200, json);
       }, Offer::NoManifest},
      // The half that came is no manifest.
      {"body stalls halfway for 3 s", [json](UpstreamExchange& ex) {
         std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(json.size()) + "\r\n\r\n";
         ex.write(head + json.substr(0, json.size() / 2));
         if (ex.sleep(3s)) ex.write(json.substr(json.size() / 2));
       }, Offer::BadManifest},
  };
  for (const auto& c0 : cases) {
    SCOPED_TRACE(c0.name);
    prompts_.clear();
    serveManifest(c0.responder);
    EXPECT_EQ(update::offerWith(c, kName, kCurrent), c0.why);
    EXPECT_TRUE(prompts_.empty());
  }
}

TEST_F(UpdateOffer, NoServerNoOffer) {
  int port;
  {
    Upstream gone;
    port = gone.port();
  }
  auto c = config();
  c.downloadBase = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(update::offerWith(c, kName, kCurrent), Offer::NoManifest);
  EXPECT_TRUE(prompts_.empty());
}

TEST_F(UpdateOffer, UnusablePublicKeyNeverOffers) {
  serveManifest(ok(update::encodeManifest(manifest())));
  std::string pub = publicKey();
  for (std::string key : {std::string(), pub.substr(0, 43), update::base64Encode(std::string(31, 'k')),
                          update::base64Encode(std::string(33, 'k')), std::string("not base64 at all")}) {
    auto c = config();
    c.publicKey = key;
    EXPECT_EQ(update::offerWith(c, kName, kCurrent), Offer::BadSignature) << key;
  }
  EXPECT_TRUE(prompts_.empty());
}

TEST_F(UpdateOffer, HttpsOnlyBuildRefusesAPlainServerBeforeAsking) {
  serveManifest(ok(update::encodeManifest(manifest())));
  auto c = config();
  c.httpsOnly = true;
  EXPECT_EQ(update::offerWith(c, kName, kCurrent), Offer::PlainServer);
  EXPECT_TRUE(prompts_.empty());
  EXPECT_TRUE(server_.requests().empty()) << "the manifest must not even be asked for";
}

TEST(UpdateOfferAddresses, BuiltFromTheBaseAndName) {
  EXPECT_EQ(update::manifestAddress("https://example.com", "Tessary-Viravev"),
            "https://example.com/download/Tessary-Viravev.json");
  EXPECT_EQ(update::installerAddress("https://example.com", "Tessary-Viravev"),
            "https://example.com/download/Tessary-Viravev.exe");
  EXPECT_EQ(update::installerAddress("https://example.com/", "X"), "https://example.com/download/X.exe");
}

TEST(UpdateOfferAddresses, BuildPointsAtAnHttpsServerInReleaseBuilds) {
  auto c = update::buildOfferConfig();
  EXPECT_EQ(c.httpsOnly, settings::releaseBuild);
  if (settings::releaseBuild) {
    EXPECT_EQ(c.downloadBase.rfind("https://", 0), 0u);
  }
  EXPECT_EQ(c.context.size(), 27u);
  EXPECT_TRUE(c.ask && c.open);
}

// A test shows an older build its own release through two variables; a release build must not listen to
// them, or anyone who can set a technician's environment could offer their own "official" download.
TEST(UpdateOfferAddresses, TestServerAndKeyOnlyOutsideReleaseBuilds) {
  const std::string base = "https://localhost:4443";
  const std::string key = update::base64Encode(std::string(32, '\x07'));
  testsupport::setEnv("TESSARY_DOWNLOAD_BASE", base);
  testsupport::setEnv("TESSARY_UPDATE_PUBLIC_KEY", key);
  auto c = update::buildOfferConfig();
  testsupport::unsetEnv("TESSARY_DOWNLOAD_BASE");
  testsupport::unsetEnv("TESSARY_UPDATE_PUBLIC_KEY");
  if (settings::releaseBuild) {
    EXPECT_EQ(c.downloadBase, settings::downloadBase);
    EXPECT_EQ(c.publicKey, update::publicKey());
  } else {
    EXPECT_EQ(c.downloadBase, base);
    EXPECT_EQ(c.publicKey, key);
  }
  // Unset, the build's own values.
  auto plain = update::buildOfferConfig();
  EXPECT_EQ(plain.downloadBase, settings::downloadBase);
  EXPECT_EQ(plain.publicKey, update::publicKey());
}

}  // namespace
