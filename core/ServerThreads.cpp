#include "core/ServerThreads.h"

#include <thread>

#include "platform/Tls.h"

namespace core {

platform::Event& StopEvent() {
  static platform::Event stopEvent(/*manualReset=*/true);
  return stopEvent;
}

void ServerThreadSlot::Start(std::function<void()> body) {
  auto done = std::make_shared<platform::Event>(/*manualReset=*/true);
  {
    std::lock_guard lock(mutex_);
    done_ = done;
  }
  std::thread([body = std::move(body), done] {
    body();
    // Before the thread counts as ended: the child may exit right after.
    platform::ReleaseThreadTlsState();
    done->Set();
  }).detach();
}

bool ServerThreadSlot::WaitEnded(uint32_t timeoutMs) {
  std::shared_ptr<platform::Event> done;
  {
    std::lock_guard lock(mutex_);
    done = done_;
  }
  return !done || done->Wait(timeoutMs);
}

}  // namespace core
