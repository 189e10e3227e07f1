// Cryptographic helpers over the TLS library's primitives: password
// hashing and a comparison that takes the same time whatever differs
// (random bytes: platform/Random.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// PBKDF2 with HMAC-SHA-256 (RFC 8018): length bytes; empty on failure.
std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations, size_t length);

// a == b, in a time that depends only on the lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace platform
