#include "update/offer.h"

#include "build_settings.h"
#include "test_settings.h"
#include "update/manifest.h"
#include "update/version.h"

namespace update {
namespace {

std::string trimmedBase(const std::string& base) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

}  // namespace

std::string manifestAddress(const std::string& base, const std::string& name) {
  return trimmedBase(base) + "/download/" + name + ".json";
}

std::string installerAddress(const std::string& base, const std::string& name) {
  return trimmedBase(base) + "/download/" + name + ".exe";
}

std::string offerText(const std::string& version) {
  return "A versão " + version +
         " está disponível. Deseja abrir o download oficial agora? Escolha Não para continuar nesta versão.";
}

OfferConfig buildOfferConfig() {
  OfferConfig c;
  c.downloadBase = settings::downloadBase;
  c.publicKey = publicKey();
  c.context = settings::updateContext;
  c.httpsOnly = settings::releaseBuild;
  // A test can point the offer at its own download server and key (never in a release build): that is how
  // an older build is shown a release made by the test.
  auto given = testSettings();
  if (!given.downloadBase.empty()) c.downloadBase = given.downloadBase;
  if (!given.updatePublicKey.empty()) c.publicKey = given.updatePublicKey;
  c.ask = [](const std::string& title, const std::string& text) { return platform::askYesNo(title, text); };
  c.open = [](const std::string& url) { return platform::openWithDefaultHandler(url); };
  return c;
}

Offer offerWith(const OfferConfig& config, const std::string& name, const std::string& current) {
  // Configuring a release build with another scheme already fails; checking again here keeps a build
  // that slipped past it from asking for the manifest in the clear.
  if (config.httpsOnly && config.downloadBase.rfind("https://", 0) != 0) return Offer::PlainServer;

  platform::HttpRequest req;
  req.method = "GET";
  req.url = manifestAddress(config.downloadBase, name);
  req.timeout = config.fetchLimit;
  req.followRedirects = true;
  // Nothing past the decoder's limit is ever looked at, so nothing past it is read.
  req.maxBody = kManifestLimit;
  auto res = platform::httpSend(req);
  if (!res || res->status != 200) return Offer::NoManifest;

  // A body cut by the time limit still counts when the manifest's value ended before the cut: the value
  // is all that is read.
  auto manifest = decodeManifest(res->body);
  if (!manifest) return Offer::BadManifest;
  if (!manifest->verify(config.publicKey, config.context)) return Offer::BadSignature;
  if (!newer(manifest->version, current)) return Offer::NotNewer;
  if (manifest->url != installerAddress(config.downloadBase, name)) return Offer::NotOfficial;

  std::string text = offerText(manifest->version);
  // The prompt takes text up to a closing zero; a zero inside would cut the question short.
  if (text.find('\0') != std::string::npos) return Offer::UnshowableText;
  if (!config.ask || config.ask(kOfferTitle, text) != platform::Answer::Yes) return Offer::Declined;
  if (!config.open || !config.open(manifest->url)) return Offer::NotOpened;
  return Offer::Opened;
}

Offer offerDownload(const std::string& name, const std::string& current) {
  return offerWith(buildOfferConfig(), name, current);
}

}  // namespace update
