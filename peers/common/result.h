#pragma once
// Failures as values in the development peers: std::expected, with the text that says what went wrong
// (a refusal the relay or the simulated computer passes on, a line for its log). One pair of names for
// both peers and the code they share.
#include <expected>
#include <string>

namespace peer {

template <class T>
using Result = std::expected<T, std::string>;

// For operations that return nothing but may fail.
using Status = std::expected<void, std::string>;

}  // namespace peer

namespace relay {
using peer::Result;
using peer::Status;
}  // namespace relay

namespace agent {
using peer::Result;
using peer::Status;
}  // namespace agent
