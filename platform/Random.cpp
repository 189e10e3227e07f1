/*
 * Fills a buffer from the kernel's getrandom call, retrying after signals and continuing after
 * short returns. When that call fails, the unfilled rest goes to a read loop over /dev/urandom,
 * and the process aborts if that also comes up short.
 */
#include "platform/Random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

bool FromDevice(uint8_t* out, size_t length) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t filled = 0;
  while (filled < length) {
    ssize_t n = ::read(fd, out + filled, length - filled);
    if (n < 0 && errno == EINTR) continue;
    // A zero return (end of file) also ends the loop, so the length check below reports the
    // shortfall as a failure.
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  return filled == length;
}

}  // namespace

void SecureRandom(void* out, size_t length) {
  uint8_t* bytes = static_cast<uint8_t*>(out);
  size_t filled = 0;
  while (filled < length) {
    ssize_t n = ::getrandom(bytes + filled, length - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!FromDevice(bytes + filled, length - filled)) std::abort();
      return;
    }
    filled += static_cast<size_t>(n);
  }
}

}  // namespace platform
