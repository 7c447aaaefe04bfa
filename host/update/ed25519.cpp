// Ed25519 through libgcrypt, with the checks that libgcrypt leaves out.
#include "update/ed25519.h"

#include <gcrypt.h>

#include <cstdint>

#include "gcrypt_setup.h"

namespace update::ed25519 {
namespace {

struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

// The group order ℓ = 2^252 + 27742317777372353535851937790883648493, little-endian as in an encoded S.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// RFC 8032 section 5.1.7 asks the verifier to refuse S >= ℓ, which makes signatures non-malleable.
// libgcrypt 1.10 reduces S instead, so S + ℓ passes there; the check is done here.
bool scalarIsCanonical(std::string_view s) {
  for (int i = 31; i >= 0; --i) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    if (b != kOrder[i]) return b < kOrder[i];
  }
  return false;  // S == ℓ
}

bool buildPrivateKey(Sexp& key, std::string_view seed) {
  if (seed.size() != kSeedSize) return false;
  return gcry_sexp_build(&key.s, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                         static_cast<int>(seed.size()), seed.data()) == 0;
}

bool buildData(Sexp& data, std::string_view message) {
  return gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                         static_cast<int>(message.size()), message.data()) == 0;
}

// One element of a signature as libgcrypt returns it: the 32 encoded bytes.
std::optional<std::string> sigPart(gcry_sexp_t sig, const char* name) {
  Sexp tok;
  tok.s = gcry_sexp_find_token(sig, name, 0);
  if (!tok.s) return std::nullopt;
  size_t n = 0;
  const char* p = gcry_sexp_nth_data(tok.s, 1, &n);
  if (!p || n != 32) return std::nullopt;
  return std::string(p, n);
}

}  // namespace

bool verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  std::string_view r = signature.substr(0, 32), s = signature.substr(32);
  if (!scalarIsCanonical(s) || !startGcrypt()) return false;
  Sexp key, data, sig;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                      static_cast<int>(publicKey.size()), publicKey.data()) != 0)
    return false;
  if (!buildData(data, message)) return false;
  if (gcry_sexp_build(&sig.s, nullptr, "(sig-val(eddsa(r %b)(s %b)))", static_cast<int>(r.size()), r.data(),
                      static_cast<int>(s.size()), s.data()) != 0)
    return false;
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

std::optional<std::string> publicKeyFromSeed(std::string_view seed) {
  if (!startGcrypt()) return std::nullopt;
  Sexp key;
  if (!buildPrivateKey(key, seed)) return std::nullopt;
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, key.s, nullptr) != 0) return std::nullopt;
  std::optional<std::string> out;
  // "q@eddsa" is the public point in the RFC's 32-byte encoding, computed from d.
  if (gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1)) {
    unsigned int bits = 0;
    const void* p = gcry_mpi_get_flag(q, GCRYMPI_FLAG_OPAQUE) ? gcry_mpi_get_opaque(q, &bits) : nullptr;
    if (p && bits == kPublicKeySize * 8) out.emplace(static_cast<const char*>(p), kPublicKeySize);
    gcry_mpi_release(q);
  }
  gcry_ctx_release(ctx);
  return out;
}

std::optional<std::string> sign(std::string_view seed, std::string_view message) {
  if (!startGcrypt()) return std::nullopt;
  Sexp key, data, sig;
  if (!buildPrivateKey(key, seed) || !buildData(data, message)) return std::nullopt;
  if (gcry_pk_sign(&sig.s, data.s, key.s) != 0) return std::nullopt;
  auto r = sigPart(sig.s, "r");
  auto s = sigPart(sig.s, "s");
  if (!r || !s) return std::nullopt;
  return *r + *s;
}

}  // namespace update::ed25519
