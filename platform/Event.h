// Events that one wait can combine with sockets: each is an eventfd.
#pragma once

#include <cstdint>
#include <span>

#include "platform/UniqueFd.h"

namespace platform {

// A time-out that never ends, for every wait of this layer.
constexpr uint32_t kInfinite = 0xFFFFFFFF;

class Event {
 public:
  // A manual-reset event stays signalled until Reset; an auto-reset event is
  // reset by the wait that sees it.
  explicit Event(bool manualReset = false, bool signalled = false);
  // An event that is signalled while another object's descriptor is
  // readable (a watch with changes waiting, say); a wait never resets it:
  // its owner takes what made it readable. The descriptor is duplicated, so
  // the event may outlive the original.
  static Event WhileReadable(int fd);
  Event(Event&&) = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;            // does not consume an auto-reset signal
  bool Wait(uint32_t timeoutMs);  // true when signalled within the time
  bool ManualReset() const { return manual_; }
  int Fd() const { return fd_.Get(); }
  // After a poll found Fd() readable: consumes the signal if auto-reset.
  void Consume();
  // The same, telling whether the signal was still there (another thread
  // waiting on the same auto-reset event may have taken it first).
  bool TryConsume();

 private:
  Event(UniqueFd fd, bool manualReset) : fd_(std::move(fd)), manual_(manualReset) {}
  UniqueFd fd_;
  bool manual_;
};

// Waits until one of the events is signalled. Returns its index (the lowest
// when several are; an auto-reset event is reset) or -1 after timeoutMs.
int WaitAny(std::span<Event* const> events, uint32_t timeoutMs);

}  // namespace platform
