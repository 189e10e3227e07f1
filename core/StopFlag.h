// The one-byte stop flag the parent raises to tell its child to finish: the
// first byte of a small named shared memory both processes map.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/Shared.h"

namespace core {

inline constexpr const char* kStopFlagName = "oq_ManfHmkahRmuyVzgXfu";
inline constexpr size_t kStopFlagMappingSize = 100;
// Signalled whenever the flag is raised, so that the child ends at once
// instead of at its next look at the flag.
inline constexpr const char* kStopSignalName = "ev_KestStopEvent";

class StopFlag {
 public:
  // Creates or opens the mapping; nullopt when shared memory is refused.
  static std::optional<StopFlag> Open();
  // Maps an existing flag only (the operator's tool).
  static std::optional<StopFlag> OpenExisting();
  uint8_t Get() const;
  // Raising the flag also signals kStopSignalName.
  void Set(uint8_t value);
  // Removes the name (the parent, when it ends).
  static void Unlink();

 private:
  explicit StopFlag(platform::SharedMapping mapping) : mapping_(std::move(mapping)) {}
  platform::SharedMapping mapping_;
};

}  // namespace core
