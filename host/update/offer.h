#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "platform/platform.h"

namespace update {

// How an update check ended: the download opened, or why no offer was made. The checks run in this order
// and the first that fails gives the reason.
enum class Offer {
  Opened,          // the technician chose Yes and the download was handed to the default handler
  PlainServer,     // the build takes only an https:// download server, and this one is not
  NoManifest,      // no reply from the download server, or a status other than 200
  BadManifest,     // the reply holds no manifest (see decodeManifest)
  BadSignature,    // the signature does not hold under the build's key and label
  NotNewer,        // the published version is not later than the running one
  NotOfficial,     // the installer's address is not the official one
  UnshowableText,  // the question could not be shown whole (a zero character in the version)
  Declined,        // the technician chose No, or no question could be shown
  NotOpened,       // Yes, but the default handler could not be started
};

// Looks for a newer signed release of `name` and offers its official download. Opened means that the
// caller ends, leaving the technician to the download.
Offer offerDownload(const std::string& name, const std::string& current);

// Everything the offer depends on, so that it can be driven against a test server.
struct OfferConfig {
  std::string downloadBase;  // origin of the download server, e.g. "https://example.com"
  std::string publicKey;     // the publisher's Ed25519 key, base64
  std::string context;       // the label that opens every signed manifest
  std::chrono::milliseconds fetchLimit{2000};  // connect, redirects and body together
  bool httpsOnly = false;    // refuse a download server that is not https://
  std::function<platform::Answer(const std::string& title, const std::string& text)> ask;
  std::function<bool(const std::string& url)> open;
};

// The build's settings, the platform's Yes/No prompt and its default handler; a test's own download
// server and update key (TESSARY_DOWNLOAD_BASE and TESSARY_UPDATE_PUBLIC_KEY, see test_settings.h) take
// the place of the build's.
OfferConfig buildOfferConfig();

// base + "/download/" + name + ".json" and + ".exe"; a trailing "/" of the base is not doubled.
std::string manifestAddress(const std::string& base, const std::string& name);
std::string installerAddress(const std::string& base, const std::string& name);

// The prompt's title and text for a version.
inline constexpr const char* kOfferTitle = "Tessary";
std::string offerText(const std::string& version);

// The offer itself, with the given configuration; offerDownload runs it with buildOfferConfig(). It shows
// nothing but the question: what to say of a reason is the caller's to decide.
Offer offerWith(const OfferConfig& config, const std::string& name, const std::string& current);

}  // namespace update
