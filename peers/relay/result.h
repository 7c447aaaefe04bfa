#pragma once
// Failures as values: std::expected, with the text that says what went wrong.
#include <expected>
#include <string>

namespace relay {

template <class T>
using Result = std::expected<T, std::string>;

// For operations that return nothing but may fail.
using Status = std::expected<void, std::string>;

}  // namespace relay
