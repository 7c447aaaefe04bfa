#include "common/digest.h"

#include <gcrypt.h>

#include <cstdlib>

#include "common/channel.h"

namespace secure {

struct Sha256::Handle {
  gcry_md_hd_t hd = nullptr;
  ~Handle() {
    if (hd) gcry_md_close(hd);
  }
};

Sha256::Sha256() : h_(std::make_unique<Handle>()) {
  ensureGcrypt();
  // Without a digest the peers cannot say whether a file is whole; there is no way on without one.
  if (gcry_md_open(&h_->hd, GCRY_MD_SHA256, 0) != 0) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { gcry_md_write(h_->hd, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  static const char digits[] = "0123456789abcdef";
  const unsigned char* d = gcry_md_read(h_->hd, GCRY_MD_SHA256);
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = digits[d[i] >> 4];
    out[2 * i + 1] = digits[d[i] & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 s;
  s.update(bytes);
  return s.hex();
}

}  // namespace secure
