#pragma once
// The small pieces of start-up that have rules of their own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace startup {

// 2n lowercase hexadecimal characters from n bytes of the system's secure random source; nullopt when
// the source fails (the caller ends the process).
std::optional<std::string> randomHex(std::size_t n);

// A relay URL the host will talk to: TLS ("wss://...") anywhere, or plain "ws://" only to 127.0.0.1 with
// a port, as the development relay runs. Checked on the value as given, before any trimming.
bool relayAccepted(std::string_view relay);

// The relay URL as the host keeps it: every trailing "/" removed.
std::string trimRelay(std::string relay);

// "http://" + the listener's address + "/#k=" + key.
std::string launchAddress(const std::string& listenerAddress, const std::string& key);

}  // namespace startup
