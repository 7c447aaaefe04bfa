#include "common/cpace.h"

#include <sodium.h>

#include <cstdlib>
#include <cstdio>
#include <mutex>

namespace secure {
namespace {

void ensureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      // Without a working random source no exchange can be secret; nothing sensible is left to do.
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
  });
}

std::string_view view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

template <std::size_t N>
std::array<std::uint8_t, N> toArray(std::string_view s) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(s[i]);
  return a;
}

std::string transcript(std::string_view dsi, const Sid& sid, std::string_view agentPoint, const Point& viewerPoint) {
  std::string t;
  t.reserve(kTranscriptSize);
  t.append(dsi);
  t.append(view(sid.data(), sid.size()));
  t.append(agentPoint);
  t.append(view(viewerPoint.data(), viewerPoint.size()));
  return t;
}

// Wipes a std::string that held a secret before it is freed.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { sodium_memzero(s.data(), s.size()); }
};

}  // namespace

const char* describe(ExchangeError e) {
  switch (e) {
    case ExchangeError::badLength: return "wrong length";
    case ExchangeError::badPoint: return "not a group element";
    case ExchangeError::identity: return "identity element";
    case ExchangeError::wrongTag: return "confirmation tag does not match";
  }
  return "?";
}

Scalar::~Scalar() { sodium_memzero(bytes_.data(), bytes_.size()); }

Scalar Scalar::reduce(const std::array<std::uint8_t, 64>& wide) {
  ensureSodium();
  std::array<std::uint8_t, 32> r{};
  crypto_core_ristretto255_scalar_reduce(r.data(), wide.data());
  Scalar s(r);
  sodium_memzero(r.data(), r.size());
  return s;
}

Scalar Scalar::random() {
  ensureSodium();
  std::array<std::uint8_t, 64> wide{};
  for (;;) {
    randombytes_buf(wide.data(), wide.size());
    Scalar s = reduce(wide);
    if (!s.isZero()) {
      sodium_memzero(wide.data(), wide.size());
      return s;
    }
  }
}

bool Scalar::isZero() const { return sodium_is_zero(bytes_.data(), bytes_.size()) == 1; }

SessionKeys::~SessionKeys() {
  sodium_memzero(a2v.data(), a2v.size());
  sodium_memzero(v2a.data(), v2a.size());
  sodium_memzero(confirmA.data(), confirmA.size());
  sodium_memzero(confirmV.data(), confirmV.size());
}

std::string generatorInput(std::string_view dsi, std::string_view id, std::string_view password,
                           std::string_view sid) {
  std::string in;
  in.reserve(dsi.size() + id.size() + password.size() + sid.size() + 3);
  in.append(dsi);
  in.push_back('\0');
  in.append(id);
  in.push_back('\0');
  in.append(password);
  in.push_back('\0');
  in.append(sid);
  return in;
}

Point elementFromHash(const std::array<std::uint8_t, 64>& uniform) {
  ensureSodium();
  Point p{};
  crypto_core_ristretto255_from_hash(p.data(), uniform.data());
  return p;
}

Point generator(std::string_view dsi, std::string_view id, std::string_view password, std::string_view sid) {
  ensureSodium();
  std::string in = generatorInput(dsi, id, password, sid);
  WipeOnExit wipe{in};
  std::array<std::uint8_t, 64> digest{};
  crypto_hash_sha512(digest.data(), reinterpret_cast<const unsigned char*>(in.data()), in.size());
  Point g = elementFromHash(digest);
  sodium_memzero(digest.data(), digest.size());
  return g;
}

bool isPeerElement(const Point& p) {
  ensureSodium();
  // The validity check alone accepts 32 zero bytes, the identity's encoding; a peer must never be able
  // to pick it, because every shared point would then be the identity too. libsodium 1.0.18 (Debian 12)
  // also ignores the top bit of the last byte, so an encoding with that bit set would pass as the element
  // without it; the decoding rules make it non-canonical, and the page's library refuses it.
  return (p[31] & 0x80) == 0 && crypto_core_ristretto255_is_valid_point(p.data()) == 1 &&
         sodium_is_zero(p.data(), p.size()) != 1;
}

std::optional<Point> multiply(const Scalar& s, const Point& p) {
  ensureSodium();
  Point q{};
  // Fails for an invalid encoding and when the product is the identity.
  if (crypto_scalarmult_ristretto255(q.data(), s.bytes().data(), p.data()) != 0) return std::nullopt;
  return q;
}

std::optional<Point> multiplyBase(const Scalar& s) {
  ensureSodium();
  Point q{};
  if (crypto_scalarmult_ristretto255_base(q.data(), s.bytes().data()) != 0) return std::nullopt;
  return q;
}

SessionKeys deriveKeys(std::string_view transcriptBytes, const Point& shared) {
  ensureSodium();
  std::array<std::uint8_t, 64> isk{};
  crypto_hash_sha512_state h;
  crypto_hash_sha512_init(&h);
  crypto_hash_sha512_update(&h, reinterpret_cast<const unsigned char*>("ISK"), 3);
  crypto_hash_sha512_update(&h, reinterpret_cast<const unsigned char*>(transcriptBytes.data()),
                            transcriptBytes.size());
  crypto_hash_sha512_update(&h, shared.data(), shared.size());
  crypto_hash_sha512_final(&h, isk.data());

  auto derive = [&](Key& out, std::string_view label) {
    crypto_hash_sha256_state s;
    crypto_hash_sha256_init(&s);
    crypto_hash_sha256_update(&s, isk.data(), isk.size());
    crypto_hash_sha256_update(&s, reinterpret_cast<const unsigned char*>(label.data()), label.size());
    crypto_hash_sha256_final(&s, out.data());
  };
  SessionKeys k;
  derive(k.a2v, "a2v");
  derive(k.v2a, "v2a");
  derive(k.confirmA, "confirm-a");
  derive(k.confirmV, "confirm-v");
  sodium_memzero(isk.data(), isk.size());
  sodium_memzero(&h, sizeof h);
  return k;
}

Tag confirmationTag(const Key& key, std::string_view transcriptBytes) {
  ensureSodium();
  Tag t{};
  crypto_auth_hmacsha256_state s;
  crypto_auth_hmacsha256_init(&s, key.data(), key.size());
  crypto_auth_hmacsha256_update(&s, reinterpret_cast<const unsigned char*>(transcriptBytes.data()),
                                transcriptBytes.size());
  crypto_auth_hmacsha256_final(&s, t.data());
  sodium_memzero(&s, sizeof s);
  return t;
}

bool tagsEqual(const Tag& a, const Tag& b) {
  ensureSodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

AgentExchange::AgentExchange(std::string_view dsi, std::string_view id, std::string_view password)
    : dsi_(dsi) {
  ensureSodium();
  randombytes_buf(sid_.data(), sid_.size());
  scalar_ = Scalar::random();
  Point g = generator(dsi, id, password, view(sid_.data(), sid_.size()));
  // G is never the identity for a digest of real input, and a product of a non-zero scalar with an
  // element of prime order is never the identity either; a failure here would mean a broken library.
  auto pub = multiply(scalar_, g);
  if (!pub) {
    std::fputs("ristretto255 multiplication failed on a generator\n", stderr);
    std::abort();
  }
  pub_ = *pub;
}

std::expected<AgentConfirmed, ExchangeError> AgentExchange::finish(std::string_view viewerPoint, std::string_view viewerTag,
                                                                          bool requireTag) const {
  if (dsi_.size() != kDsiSize || viewerPoint.size() != kPointSize || viewerTag.size() != kTagSize)
    return std::unexpected(ExchangeError::badLength);
  Point yv = toArray<kPointSize>(viewerPoint);
  if (sodium_is_zero(yv.data(), yv.size()) == 1) return std::unexpected(ExchangeError::identity);
  if (!isPeerElement(yv)) return std::unexpected(ExchangeError::badPoint);
  auto k = multiply(scalar_, yv);
  if (!k) return std::unexpected(ExchangeError::identity);
  std::string t = transcript(dsi_, sid_, view(pub_.data(), pub_.size()), yv);
  AgentConfirmed done{deriveKeys(t, *k), {}, true};
  Tag expected = confirmationTag(done.keys.confirmV, t);
  done.tagMatched = tagsEqual(expected, toArray<kTagSize>(viewerTag));
  if (!done.tagMatched && requireTag) return std::unexpected(ExchangeError::wrongTag);
  done.agentTag = confirmationTag(done.keys.confirmA, t);
  return done;
}

std::expected<ViewerResponse, ExchangeError> viewerRespond(std::string_view dsi, std::string_view id,
                                                           std::string_view password, std::string_view sid,
                                                           std::string_view agentPoint) {
  if (dsi.size() != kDsiSize || sid.size() != kSidSize || agentPoint.size() != kPointSize)
    return std::unexpected(ExchangeError::badLength);
  Point ya = toArray<kPointSize>(agentPoint);
  if (sodium_is_zero(ya.data(), ya.size()) == 1) return std::unexpected(ExchangeError::identity);
  if (!isPeerElement(ya)) return std::unexpected(ExchangeError::badPoint);
  Scalar s = Scalar::random();
  Point g = generator(dsi, id, password, sid);
  auto yv = multiply(s, g);
  auto k = multiply(s, ya);
  if (!yv || !k) return std::unexpected(ExchangeError::identity);
  std::string t = transcript(dsi, toArray<kSidSize>(sid), agentPoint, *yv);
  ViewerResponse r{*yv, {}, {}, deriveKeys(t, *k)};
  r.viewerTag = confirmationTag(r.keys.confirmV, t);
  r.expectedAgentTag = confirmationTag(r.keys.confirmA, t);
  return r;
}

}  // namespace secure
