#include "platform/Event.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

#include "platform/Internal.h"

namespace platform {
namespace {

// Reads the eventfd counter back to zero; true when it was signalled.
bool DrainCounter(int fd) {
  uint64_t value = 0;
  for (;;) {
    ssize_t n = ::read(fd, &value, sizeof value);
    if (n == static_cast<ssize_t>(sizeof value)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

Event::Event(bool manualReset, bool signalled)
    : fd_(::eventfd(signalled ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC)), manual_(manualReset) {}

Event Event::WhileReadable(int fd) { return Event(UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), true); }

// The counter only grows, and one read empties it, so setting an event that
// is already set leaves it set once.
void Event::Set() {
  uint64_t one = 1;
  while (::write(fd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Event::Reset() { DrainCounter(fd_.Get()); }

bool Event::IsSet() const {
  pollfd p{fd_.Get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void Event::Consume() { TryConsume(); }

bool Event::TryConsume() { return manual_ || DrainCounter(fd_.Get()); }

bool Event::Wait(uint32_t timeoutMs) {
  Event* self = this;
  return WaitAny(std::span<Event* const>(&self, 1), timeoutMs) == 0;
}

int WaitAny(std::span<Event* const> events, uint32_t timeoutMs) {
  detail::Deadline deadline(timeoutMs);
  std::vector<pollfd> fds(events.size());
  for (size_t i = 0; i < events.size(); ++i) fds[i] = pollfd{events[i]->Fd(), POLLIN, 0};
  for (;;) {
    int n = detail::PollUntil(fds.data(), fds.size(), deadline);
    if (n < 0) return -1;
    for (size_t i = 0; i < fds.size(); ++i)
      if ((fds[i].revents & POLLIN) && events[i]->TryConsume()) return static_cast<int>(i);
    if (deadline.Passed()) return -1;
  }
}

}  // namespace platform
