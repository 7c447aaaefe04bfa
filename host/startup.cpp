#include "startup.h"

#include <algorithm>

#include "platform/platform.h"

namespace startup {

std::optional<std::string> randomHex(std::size_t n) {
  std::string bytes(n, '\0');
  if (!platform::secureRandom(bytes.data(), n)) return std::nullopt;
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

bool relayAccepted(std::string_view relay) {
  if (relay.rfind("wss://", 0) == 0) return true;
  constexpr std::string_view loopback = "ws://127.0.0.1:";
  if (relay.rfind(loopback, 0) != 0) return false;
  // The port must follow at once and end the authority: "ws://127.0.0.1:80@elsewhere/" would otherwise
  // pass the prefix and send the token in the clear to another machine.
  std::string_view rest = relay.substr(loopback.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  return digits > 0 && (digits == rest.size() || rest[digits] == '/');
}

std::string trimRelay(std::string relay) {
  while (!relay.empty() && relay.back() == '/') relay.pop_back();
  return relay;
}

std::string launchAddress(const std::string& listenerAddress, const std::string& key) {
  return "http://" + listenerAddress + "/#k=" + key;
}

}  // namespace startup
