// Random bytes from the kernel's cryptographic generator, for values an
// attacker must not predict (DNS question IDs and source ports).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Fills out with unpredictable bytes. Never fails: without the system call
// it reads /dev/urandom, and it ends the process if neither is available
// (a guessable value would be worse than stopping).
void SecureRandom(void* out, size_t length);

template <typename T>
T SecureRandomValue() {
  T value{};
  SecureRandom(&value, sizeof value);
  return value;
}

}  // namespace platform
