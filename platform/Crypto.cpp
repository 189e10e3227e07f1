/*
 * Derives keys with PBKDF2-HMAC-SHA-256 through OpenSSL and compares byte strings without stopping
 * at the first difference; neither function keeps state.
 */
#include "platform/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

namespace platform {

std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, uint32_t iterations, size_t length) {
  // OpenSSL takes int lengths and counts, so any size above INT_MAX, and zero iterations, give the
  // empty string instead of a narrowed value.
  if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX || iterations == 0 ||
      iterations > INT_MAX)
    return {};
  std::string key(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(key.data())) != 1)
    return {};
  return key;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform
