#include "common/channel.h"

#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace secure {

void ensureGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      if (!gcry_check_version(GCRYPT_VERSION)) {
        std::fputs("libgcrypt version mismatch\n", stderr);
        std::abort();
      }
      // Keys live in ordinary memory like every other buffer of these programs; secure memory would
      // only add a fixed-size pool that large sessions could exhaust.
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

namespace {

void putBigEndian(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t readBigEndian(std::string_view s) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

}  // namespace

struct Gcm::Handle {
  gcry_cipher_hd_t hd = nullptr;
  ~Handle() {
    if (hd) gcry_cipher_close(hd);
  }
};

Gcm::Gcm(const Key& key) : h_(std::make_unique<Handle>()) {
  ensureGcrypt();
  if (gcry_cipher_open(&h_->hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) != 0 ||
      gcry_cipher_setkey(h_->hd, key.data(), key.size()) != 0) {
    if (h_->hd) gcry_cipher_close(h_->hd);
    h_->hd = nullptr;
  }
}
Gcm::~Gcm() = default;
Gcm::Gcm(Gcm&&) noexcept = default;
Gcm& Gcm::operator=(Gcm&&) noexcept = default;

std::optional<std::string> Gcm::seal(std::string_view nonce, std::string_view aad, std::string_view plain) {
  if (!h_ || !h_->hd || nonce.size() != 12) return std::nullopt;
  gcry_cipher_hd_t hd = h_->hd;
  if (gcry_cipher_reset(hd) != 0 || gcry_cipher_setiv(hd, nonce.data(), nonce.size()) != 0 ||
      gcry_cipher_authenticate(hd, aad.data(), aad.size()) != 0)
    return std::nullopt;
  std::string out(plain.size() + 16, '\0');
  if (gcry_cipher_final(hd) != 0 ||
      gcry_cipher_encrypt(hd, out.data(), plain.size(), plain.data(), plain.size()) != 0 ||
      gcry_cipher_gettag(hd, out.data() + plain.size(), 16) != 0)
    return std::nullopt;
  return out;
}

std::optional<std::string> Gcm::open(std::string_view nonce, std::string_view aad, std::string_view sealed) {
  if (!h_ || !h_->hd || nonce.size() != 12 || sealed.size() < 16) return std::nullopt;
  gcry_cipher_hd_t hd = h_->hd;
  std::size_t n = sealed.size() - 16;
  if (gcry_cipher_reset(hd) != 0 || gcry_cipher_setiv(hd, nonce.data(), nonce.size()) != 0 ||
      gcry_cipher_authenticate(hd, aad.data(), aad.size()) != 0)
    return std::nullopt;
  std::string out(n, '\0');
  if (gcry_cipher_final(hd) != 0 || gcry_cipher_decrypt(hd, out.data(), n, sealed.data(), n) != 0 ||
      gcry_cipher_checktag(hd, sealed.data() + n, 16) != 0) {
    // The plaintext of a forged message is never handed out, not even in part.
    gcry_cipher_reset(hd);
    std::fill(out.begin(), out.end(), '\0');
    return std::nullopt;
  }
  return out;
}

const char* describe(OpenError e) {
  switch (e) {
    case OpenError::tooShort: return "sealed message too short";
    case OpenError::outOfOrder: return "sealed message out of order";
    case OpenError::notAuthentic: return "sealed message not authentic";
  }
  return "?";
}

std::string nonceFor(std::uint64_t counter) {
  std::string n(4, '\0');
  putBigEndian(n, counter);
  return n;
}

Channel::Channel(const Key& out, std::uint8_t outDir, const Key& in, std::uint8_t inDir)
    : out_(out), in_(in), outDir_(outDir), inDir_(inDir) {}

Channel Channel::forAgent(const SessionKeys& keys) {
  return Channel(keys.a2v, agentToViewer, keys.v2a, viewerToAgent);
}

Channel Channel::forViewer(const SessionKeys& keys) {
  return Channel(keys.v2a, viewerToAgent, keys.a2v, agentToViewer);
}

std::optional<std::string> Channel::seal(std::uint8_t kind, std::string_view payload) {
  // A counter that wrapped would repeat a nonce under the same key.
  if (outExhausted_) return std::nullopt;
  std::uint64_t ctr = outCtr_;
  if (++outCtr_ == 0) outExhausted_ = true;
  std::string plain;
  plain.reserve(payload.size() + 1);
  plain.push_back(static_cast<char>(kind));
  plain.append(payload);
  char aad = static_cast<char>(outDir_);
  auto body = out_.seal(nonceFor(ctr), std::string_view(&aad, 1), plain);
  if (!body) return std::nullopt;
  std::string msg;
  msg.reserve(8 + body->size());
  putBigEndian(msg, ctr);
  msg.append(*body);
  return msg;
}

std::expected<Opened, OpenError> Channel::open(std::string_view message) {
  if (message.size() < kSealOverhead) return std::unexpected(OpenError::tooShort);
  std::uint64_t ctr = readBigEndian(message);
  if (ctr != inCtr_) return std::unexpected(OpenError::outOfOrder);
  ++inCtr_;
  char aad = static_cast<char>(inDir_);
  auto plain = in_.open(nonceFor(ctr), std::string_view(&aad, 1), message.substr(8));
  if (!plain) return std::unexpected(OpenError::notAuthentic);
  Opened o;
  o.kind = static_cast<std::uint8_t>((*plain)[0]);
  o.data = plain->substr(1);
  return o;
}

}  // namespace secure
