// Named objects shared between processes: shared memory and pollable events.
// Every name gets the value of KEST_INSTANCE appended when that is set, and
// else a suffix made from the program's directory, so that copies installed
// in different directories never share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/UniqueFd.h"

namespace platform {

std::string InstanceName(const std::string& name);
// The suffix for a program directory: "-" and 16 hexadecimal digits.
std::string DirectorySuffix(const std::string& programDir);

// A POSIX shared-memory mapping of a fixed size, unmapped when destroyed.
// The object itself outlives the processes (until Remove or a reboot), as
// the stop flag and the hand-off area must be found by later processes.
class SharedMapping {
 public:
  // Creates the object when it does not exist (zero-filled) and maps it
  // read/write. An existing object smaller than size is enlarged (with
  // zeros), so that no mapped byte lies past its end. nullopt on failure.
  static std::optional<SharedMapping> OpenOrCreate(const std::string& name, size_t size);
  // Maps an existing object only; nullopt when it is missing or smaller.
  static std::optional<SharedMapping> OpenExisting(const std::string& name, size_t size);
  // Deletes the named object; mappings already made stay valid.
  static bool Remove(const std::string& name);
  SharedMapping(SharedMapping&& other) noexcept;
  SharedMapping& operator=(SharedMapping&& other) noexcept;
  ~SharedMapping();
  uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }

 private:
  SharedMapping(uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A named, auto-reset event that another process can signal: an
// abstract-namespace Unix datagram socket. Signal sends one datagram; the
// owner polls Fd() and Drain()s.
class NamedEvent {
 public:
  // The owning side (binds the name). nullopt when the name is taken.
  static std::optional<NamedEvent> Create(const std::string& name);
  NamedEvent(NamedEvent&&) noexcept = default;
  NamedEvent& operator=(NamedEvent&&) noexcept = default;
  int Fd() const { return fd_.Get(); }
  bool Wait(uint32_t timeoutMs);  // drains when signalled
  void Drain();
  // Signals the event of that name; false when nobody owns it.
  static bool Signal(const std::string& name);

 private:
  explicit NamedEvent(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace platform
