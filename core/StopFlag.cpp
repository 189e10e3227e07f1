/*
 * Wraps the first byte of a named shared mapping as the stop flag: Open creates or joins the
 * mapping, OpenExisting only joins one, and Unlink removes the name.
 */
#include "core/StopFlag.h"

#include <atomic>

namespace core {

std::optional<StopFlag> StopFlag::Open() {
  auto mapping = platform::SharedMapping::OpenOrCreate(kStopFlagName, kStopFlagMappingSize);
  if (!mapping) return std::nullopt;
  return StopFlag(std::move(*mapping));
}

std::optional<StopFlag> StopFlag::OpenExisting() {
  auto mapping = platform::SharedMapping::OpenExisting(kStopFlagName, kStopFlagMappingSize);
  if (!mapping) return std::nullopt;
  return StopFlag(std::move(*mapping));
}

uint8_t StopFlag::Get() const {
  // Both processes touch this same byte, so each read and write goes through atomic_ref.
  return std::atomic_ref<uint8_t>(*mapping_.Data()).load();
}

void StopFlag::Set(uint8_t value) {
  std::atomic_ref<uint8_t>(*mapping_.Data()).store(value);
  // Storing zero lowers the flag without any signal.
  if (value != 0) platform::NamedEvent::Signal(kStopSignalName);
}

void StopFlag::Unlink() { platform::SharedMapping::Remove(kStopFlagName); }

}  // namespace core
