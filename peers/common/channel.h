#pragma once
// The sealed channel that follows the key exchange: one binary WebSocket message per sealed message,
//   counter (8 bytes, big-endian) ‖ AES-256-GCM(kind byte ‖ payload) ‖ tag (16 bytes),
// with the nonce 4 zero bytes ‖ counter, never sent, and one byte of additional data naming the
// direction (1 agent → viewer, 2 viewer → agent). Each direction has its own key and numbers its
// messages 0, 1, 2 …; a receiver accepts exactly the next number, so a replayed, skipped, reordered or
// reflected message never opens. AES-GCM comes from libgcrypt, which works without AES instructions.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cpace.h"

namespace secure {

enum Kind : std::uint8_t { kindJson = 1, kindFrame = 2, kindFile = 3 };
enum Direction : std::uint8_t { agentToViewer = 1, viewerToAgent = 2 };

inline constexpr std::size_t kSealOverhead = 8 + 1 + 16;  // a sealed message is at least 25 bytes

// Initialises libgcrypt once for the whole program (both the channel and the digests use it).
void ensureGcrypt();

// --- AES-256-GCM with a 96-bit nonce and a 128-bit tag ---

class Gcm {
 public:
  explicit Gcm(const Key& key);
  ~Gcm();
  Gcm(Gcm&&) noexcept;
  Gcm& operator=(Gcm&&) noexcept;
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  // ciphertext ‖ tag; nullopt when the library fails.
  std::optional<std::string> seal(std::string_view nonce12, std::string_view aad, std::string_view plain);
  // plaintext; nullopt when the message is not authentic (or shorter than a tag).
  std::optional<std::string> open(std::string_view nonce12, std::string_view aad, std::string_view sealed);

 private:
  struct Handle;
  std::unique_ptr<Handle> h_;
};

// --- The channel ---

enum class OpenError {
  tooShort,    // fewer than 25 bytes
  outOfOrder,  // not the counter expected next
  notAuthentic,
};
const char* describe(OpenError e);

struct Opened {
  std::uint8_t kind = 0;
  std::string data;
};

class Channel {
 public:
  // The agent's channel seals with the "a2v" key (direction 1) and opens with "v2a" (direction 2); the
  // viewer's the other way round.
  static Channel forAgent(const SessionKeys& keys);
  static Channel forViewer(const SessionKeys& keys);

  // One sealed message; nullopt only if the library fails or the counter is used up.
  std::optional<std::string> seal(std::uint8_t kind, std::string_view payload);

  // Uses up the expected counter before decrypting, so a forged message also consumes its number.
  std::expected<Opened, OpenError> open(std::string_view message);

  std::uint64_t outCounter() const { return outCtr_; }
  std::uint64_t inCounter() const { return inCtr_; }

 private:
  Channel(const Key& out, std::uint8_t outDir, const Key& in, std::uint8_t inDir);
  Gcm out_, in_;
  std::uint8_t outDir_, inDir_;
  std::uint64_t outCtr_ = 0, inCtr_ = 0;
  bool outExhausted_ = false;
};

// The nonce of message number n: 4 zero bytes ‖ n (big-endian).
std::string nonceFor(std::uint64_t counter);

}  // namespace secure
