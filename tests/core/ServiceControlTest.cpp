/*
 * Drives core::HandleServiceControl through a table of control codes, each with the flag's value
 * before the call, whether a status comes back, the state it reports and the flag after. Stop and
 * shutdown set the flag and report stopped, interrogate mirrors the flag, and code 99 reports
 * nothing.
 */
#include <gtest/gtest.h>

#include "core/ServiceControl.h"

namespace {

TEST(ServiceControl, Table) {
  struct Case {
    uint32_t control;
    uint8_t flagBefore;
    bool reports;
    uint32_t state;
    uint8_t flagAfter;
  } cases[] = {
      {core::kServiceStop, 0, true, core::kServiceStopped, 1},
      {core::kServiceShutdown, 0, true, core::kServiceStopped, 1},
      {core::kServicePause, 0, true, core::kServiceRunning, 0},
      {core::kServiceContinue, 1, true, core::kServiceRunning, 1},
      {core::kServiceInterrogate, 0, true, core::kServiceRunning, 0},
      {core::kServiceInterrogate, 1, true, core::kServiceStopped, 1},
      {99, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    // A copy, because the call may change the flag and the row's own values are needed for the
    // comparison.
    uint8_t flag = c.flagBefore;
    auto status = core::HandleServiceControl(c.control, flag);
    EXPECT_EQ(status.has_value(), c.reports) << c.control;
    if (status) {
      EXPECT_EQ(status->currentState, c.state) << c.control;
      EXPECT_EQ(status->controlsAccepted, 5u);
    }
    EXPECT_EQ(flag, c.flagAfter) << c.control;
  }
}

}  // namespace
