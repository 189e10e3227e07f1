// What the server loop does once a connection's deferred step (a login
// after a guessing delay, a lock retry) is due: here at once, for targets
// that drive one connection without the loop.
#pragma once

#include <functional>
#include <utility>

namespace fuzzing {

template <typename Connection>
void RunDeferred(Connection& c) {
  while (c.deferred && !c.removed) {
    std::function<void()> step = std::move(c.deferred->step);
    c.deferred.reset();
    step();
  }
}

}  // namespace fuzzing
