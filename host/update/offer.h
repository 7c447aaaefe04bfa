#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "platform/platform.h"

namespace update {

// Looks for a newer signed release of `name` and offers its official download. True only when the
// technician chose Yes and the download was handed to the default handler; the caller then ends.
bool offerDownload(const std::string& name, const std::string& current);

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

// The build's settings, the platform's Yes/No prompt and its default handler. Outside release builds the
// variables TESSARY_DOWNLOAD_BASE and TESSARY_UPDATE_PUBLIC_KEY (base64), when set, take the place of the
// download server and the update key, for tests; a release build ignores them.
OfferConfig buildOfferConfig();

// base + "/download/" + name + ".json" and + ".exe"; a trailing "/" of the base is not doubled.
std::string manifestAddress(const std::string& base, const std::string& name);
std::string installerAddress(const std::string& base, const std::string& name);

// The prompt's title and text for a version.
inline constexpr const char* kOfferTitle = "Tessary";
std::string offerText(const std::string& version);

// The offer itself, with the given configuration; offerDownload runs it with buildOfferConfig(). Every
// failure returns false silently.
bool offerWith(const OfferConfig& config, const std::string& name, const std::string& current);

}  // namespace update
