// The update manifest as the download server could send it: decoded as the host decodes it, then checked
// against this build's update key, its signed message built and its version compared. A manifest that
// decodes must also survive the way back: written out as the publisher writes it and decoded again, it
// is the same manifest.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.h"
#include "update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto m = update::decodeManifest(body);
  if (!m) {
    if (m.error().empty()) std::abort();
    return 0;
  }
  static const std::string key = update::publicKey();
  (void)m->verify(key);
  // A key given by the fuzzer's own bytes: any text, any length.
  (void)m->verify(m->sha256);
  (void)m->signedMessage();
  (void)update::newer(m->version, "0.8.6");
  (void)update::newer("0.8.6", m->version);

  std::string written = update::encodeManifest(*m);
  if (written.size() > update::kManifestLimit) return 0;  // escapes and indentation made it longer
  auto again = update::decodeManifest(written);
  if (!again || again->version != m->version || again->sha256 != m->sha256 || again->size != m->size ||
      again->url != m->url || again->sig != m->sig)
    std::abort();
  return 0;
}
