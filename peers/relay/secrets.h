#pragma once
// Random values, hashes and comparisons for the relay's credentials (libsodium underneath).
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace relay {

// Must succeed once before any other call here; false when libsodium cannot start.
bool initCrypto();

std::string randomBytes(std::size_t n);
std::string randomHex(std::size_t bytes);
// n decimal digits, each uniformly distributed.
std::string randomDigits(std::size_t n);
// A password that is easy to read aloud and type: n characters from letters and digits without the
// look-alikes (0/O, 1/l/I).
std::string randomPassword(std::size_t n);

std::string sha256(std::string_view data);     // 32 raw bytes

// Equality that takes the same time wherever the texts differ and whatever their lengths: both sides are
// hashed first, so neither the position of the first difference nor the length of the secret leaks.
bool sameSecret(std::string_view a, std::string_view b);

std::string toHex(std::string_view bytes);

// Argon2id with libsodium's interactive limits: the encoded hash text. It fails only without memory.
Result<std::string> hashPassword(std::string_view password);
bool checkPassword(std::string_view password, const std::string& encodedHash);

}  // namespace relay
