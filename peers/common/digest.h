#pragma once
// SHA-256 of what the peers receive and make, in lowercase hexadecimal: the digest by which the tests
// and benchmarks tell that a file arrived whole. From libgcrypt, whose SHA-256 uses the processor's
// instructions for it: libsodium's portable one took 1.8 ms a quarter of a MiB on the development
// machine, most of a simulated computer's time for an upload's piece, and held up the input behind it.
#include <memory>
#include <string>
#include <string_view>

namespace secure {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far, as 64 hexadecimal characters.
  std::string hex();

 private:
  struct Handle;
  std::unique_ptr<Handle> h_;
};

// The digest of `bytes` at once.
std::string sha256Hex(std::string_view bytes);

}  // namespace secure
