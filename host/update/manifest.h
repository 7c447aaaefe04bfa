#pragma once
// The signed update manifest: its JSON form, the message its signature covers, and the check.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace update {

// A decoder reads at most this many bytes of a manifest; its JSON value must end within them.
inline constexpr std::size_t kManifestLimit = 16384;

struct Manifest {
  std::string version;  // "version": numbers separated by "."
  std::string sha256;   // "sha256": the installer's digest as the publisher writes it (signed, not checked)
  int64_t size = 0;     // "size": the installer's length in bytes (signed, not checked)
  std::string url;      // "url": the installer's address
  std::string sig;      // "sig": Ed25519 signature, standard base64 with padding

  // The bytes the signature covers: context, "\n", version, "\n", size in decimal, "\n", sha256, "\n", url.
  std::string signedMessage(std::string_view context) const;
  // The same with the context label of this build.
  std::string signedMessage() const;

  // True when sig is a valid Ed25519 signature of signedMessage(context) under the base64 public key.
  bool verify(std::string_view pubB64, std::string_view context) const;
  bool verify(std::string_view pubB64) const;
};

// Reads one JSON object from the first kManifestLimit bytes of `body`; whatever follows the object is
// ignored. Members that are missing or null leave their field empty or 0, unknown members are ignored.
// Refused, with the reason: malformed or cut-off JSON, a value that is not an object, a "size" that is not
// a JSON integer within 64 bits (a fraction, an exponent or a string), a text member holding anything but
// a string.
std::expected<Manifest, std::string> decodeManifest(std::string_view body);

// The manifest as the publisher writes it: a JSON object with the members version, size, sha256, url, sig,
// indented, with a line end.
std::string encodeManifest(const Manifest& m);

// The update public key of this build (base64), without surrounding white space.
std::string publicKey();

}  // namespace update
