// Events that one wait can combine with sockets: each is an eventfd.
#pragma once

#include <cstdint>
#include <span>

#include "platform/UniqueFd.h"

namespace platform {

class Event {
 public:
  // A manual-reset event stays signalled until Reset; an auto-reset event is
  // reset by the wait that sees it.
  explicit Event(bool manualReset = false, bool signalled = false);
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

 private:
  UniqueFd fd_;
  bool manual_;
};

// Waits until one of the events is signalled. Returns its index (an
// auto-reset event is reset) or -1 after timeoutMs.
int WaitAny(std::span<Event* const> events, uint32_t timeoutMs);

}  // namespace platform
