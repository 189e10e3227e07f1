// Helpers shared by the platform's own files; nothing outside platform/
// includes this.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/Event.h"
#include "platform/Net.h"

namespace platform::detail {

// Measures what is left of a time-out given in milliseconds (kInfinite = no
// limit), so that a wait interrupted or woken early can resume with the rest.
class Deadline {
 public:
  explicit Deadline(uint32_t timeoutMs)
      : infinite_(timeoutMs == kInfinite),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}
  // Milliseconds left for poll(): -1 without limit, 0 once passed.
  int PollTimeout() const {
    if (infinite_) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left.count());
  }
  bool Passed() const { return PollTimeout() == 0; }

 private:
  bool infinite_;
  std::chrono::steady_clock::time_point end_;
};

// poll() that resumes after EINTR with the time left. Returns poll's result.
inline int PollUntil(pollfd* fds, nfds_t count, const Deadline& deadline) {
  for (;;) {
    int n = ::poll(fds, count, deadline.PollTimeout());
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Keeps errno across cleanup calls made after a failure.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

sockaddr_in ToSockaddr(const SocketAddress& address);
SocketAddress FromSockaddr(const sockaddr_in& address);

}  // namespace platform::detail
