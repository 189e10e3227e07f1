/*
 * Maps one service control code to the status to report and raises the caller's stop flag for stop
 * and shutdown; codes not in the table report nothing.
 */
#include "core/ServiceControl.h"

namespace core {

std::optional<ServiceStatus> HandleServiceControl(uint32_t control, uint8_t& stopFlag) {
  ServiceStatus status;
  status.controlsAccepted = kServiceAcceptsStopAndShutdown;
  switch (control) {
    case kServiceStop:
    case kServiceShutdown:
      stopFlag = 1;
      status.currentState = kServiceStopped;
      return status;
    case kServicePause:
    case kServiceContinue:
      status.currentState = kServiceRunning;
      return status;
    case kServiceInterrogate:
      // Interrogate only reads the flag, so a flag already raised reports stopped.
      status.currentState = stopFlag ? kServiceStopped : kServiceRunning;
      return status;
    default:
      return std::nullopt;
  }
}

}  // namespace core
