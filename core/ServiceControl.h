// The service control handler's table: what each control code does to the
// stop flag and which state it reports.
#pragma once

#include <cstdint>
#include <optional>

namespace core {

enum ServiceControlCode : uint32_t {
  kServiceStop = 1,
  kServicePause = 2,
  kServiceContinue = 3,
  kServiceInterrogate = 4,
  kServiceShutdown = 5,
};

enum ServiceState : uint32_t { kServiceStopped = 1, kServiceRunning = 4 };
inline constexpr uint32_t kServiceAcceptsStopAndShutdown = 5;

struct ServiceStatus {
  uint32_t currentState = 0;
  uint32_t controlsAccepted = 0;
};

// Applies one control to the stop flag (stop and shutdown raise it) and
// returns the status to report; nullopt for codes that report nothing.
std::optional<ServiceStatus> HandleServiceControl(uint32_t control, uint8_t& stopFlag);

}  // namespace core
