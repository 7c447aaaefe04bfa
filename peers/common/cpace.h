#pragma once
// The password-authenticated key exchange between an agent and a viewer: CPace over ristretto255 with the
// byte layouts both ends share (generator input, transcript, intermediate key, the four derived keys).
// The agent is the initiator: it picks the session identifier and sends its point first; the viewer
// answers with its point and its confirmation tag, and the agent answers with its own tag.
//
// The group is libsodium's ristretto255, hashes and tags are libsodium's SHA-512, SHA-256 and
// HMAC-SHA-256. Secrets (scalars, the intermediate key) are wiped when they go out of scope.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace secure {

inline constexpr std::size_t kDsiSize = 29;
inline constexpr std::size_t kSidSize = 16;
inline constexpr std::size_t kPointSize = 32;
inline constexpr std::size_t kTagSize = 32;
inline constexpr std::size_t kTranscriptSize = kDsiSize + kSidSize + 2 * kPointSize;  // 109

using Point = std::array<std::uint8_t, kPointSize>;
using Key = std::array<std::uint8_t, 32>;
using Tag = std::array<std::uint8_t, kTagSize>;
using Sid = std::array<std::uint8_t, kSidSize>;

// A secret scalar in 1 … ℓ−1, little-endian; wiped on destruction.
class Scalar {
 public:
  Scalar() = default;
  explicit Scalar(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  Scalar(const Scalar&) = default;
  Scalar& operator=(const Scalar&) = default;
  ~Scalar();
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

  // 64 bytes from the system's secure random source read little-endian and reduced modulo ℓ, drawn
  // again on 0.
  static Scalar random();
  // Reduction of 64 little-endian bytes modulo ℓ (0 is possible).
  static Scalar reduce(const std::array<std::uint8_t, 64>& wide);
  bool isZero() const;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// The four keys of one exchange, each SHA-256(ISK ‖ label).
struct SessionKeys {
  Key a2v{};       // AES-256-GCM, agent → viewer
  Key v2a{};       // AES-256-GCM, viewer → agent
  Key confirmA{};  // HMAC-SHA-256 key of the agent's tag
  Key confirmV{};  // HMAC-SHA-256 key of the viewer's tag
  ~SessionKeys();
};

// Why an exchange step refused its input; the agent's guess limit counts only wrongTag.
enum class ExchangeError {
  badLength,   // session identifier not 16 bytes, point or tag not 32 bytes, label not 29 bytes
  badPoint,    // not the canonical encoding of a group element
  identity,    // the identity element as the peer's point or as the shared point
  wrongTag,    // the peer's confirmation tag is not the one expected: the passwords differ
};
const char* describe(ExchangeError e);

// --- Group and hash steps, exposed so that tests can check each one against the other implementation ---

// SHA-512 input of the generator: DSI ‖ 0 ‖ id ‖ 0 ‖ password ‖ 0 ‖ sid.
std::string generatorInput(std::string_view dsi, std::string_view id, std::string_view password,
                           std::string_view sid);
// The element derivation from 64 uniform bytes (RFC 9496), encoded.
Point elementFromHash(const std::array<std::uint8_t, 64>& uniform);
// G = element(SHA-512(generatorInput)).
Point generator(std::string_view dsi, std::string_view id, std::string_view password, std::string_view sid);
// True when the bytes are the canonical encoding of a group element other than the identity.
bool isPeerElement(const Point& p);
// scalar · P; nullopt when P is not a valid encoding or the product is the identity.
std::optional<Point> multiply(const Scalar& s, const Point& p);
// scalar · B (the group's base point), for the published vectors.
std::optional<Point> multiplyBase(const Scalar& s);
// ISK = SHA-512("ISK" ‖ transcript ‖ K) and the four keys derived from it.
SessionKeys deriveKeys(std::string_view transcript, const Point& shared);
Tag confirmationTag(const Key& key, std::string_view transcript);
// Compares two tags in time independent of where they differ.
bool tagsEqual(const Tag& a, const Tag& b);

// --- The agent's side ---

struct AgentConfirmed {
  SessionKeys keys;
  Tag agentTag{};         // goes to the viewer in pake_ok
  bool tagMatched = true;  // false only when finish() was told not to require the viewer's tag
};

class AgentExchange {
 public:
  // Picks a fresh session identifier and scalar. `dsi` must be 29 bytes.
  AgentExchange(std::string_view dsi, std::string_view id, std::string_view password);
  const Sid& sid() const { return sid_; }
  const Point& pub() const { return pub_; }

  // The viewer's point and tag, as decoded from its pake message.
  // A careless agent (for tests of the viewer) can be made to go on without a matching tag.
  std::expected<AgentConfirmed, ExchangeError> finish(std::string_view viewerPoint, std::string_view viewerTag, bool requireTag = true) const;

 private:
  std::string dsi_;
  Sid sid_{};
  Scalar scalar_;
  Point pub_{};
};

// --- The viewer's side (the same steps as the page's; used by the peers' tests and tools) ---

struct ViewerResponse {
  Point pub{};
  Tag viewerTag{};
  Tag expectedAgentTag{};
  SessionKeys keys;
};

std::expected<ViewerResponse, ExchangeError> viewerRespond(std::string_view dsi, std::string_view id, std::string_view password,
                            std::string_view sid, std::string_view agentPoint);

}  // namespace secure
