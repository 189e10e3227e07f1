// Long-lived server threads. A server thread may start a fresh copy of
// itself after a failure; the slot always names the newest one, which is the
// one the child's shutdown waits for.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/Event.h"

namespace core {

// Signalled once when the child shuts down; every server thread waits on it.
platform::Event& StopEvent();

// The name of the last point a server thread passed, kept only for the log
// line of a failure ("... ERRP: B3"). One per server, written by its thread.
class Checkpoint {
 public:
  // nullptr leaves the name as it is.
  void Pass(const char* name) {
    if (name) name_ = name;
  }
  const char* Name() const { return name_; }

 private:
  const char* name_ = "";
};

class ServerThreadSlot {
 public:
  // Starts body on a new thread, replacing the slot's earlier thread.
  void Start(std::function<void()> body);
  // Waits up to timeoutMs for the newest thread to end; true when it has.
  bool WaitEnded(uint32_t timeoutMs);

 private:
  std::mutex mutex_;
  std::shared_ptr<platform::Event> done_;
};

}  // namespace core
