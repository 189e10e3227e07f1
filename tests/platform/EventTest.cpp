/*
 * Checks Event in both reset modes as the tests build it: a first argument of true keeps the event
 * set until Reset, false lets one successful wait consume it, and a second true starts it set.
 * WaitAny returns the lowest signalled index, or -1 when the time runs out, and consumes only the
 * auto-reset event it reports.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Clock.h"
#include "platform/Event.h"

namespace {

using platform::Event;

TEST(Event, ManualResetStaysSetUntilReset) {
  Event e(true);
  EXPECT_FALSE(e.IsSet());
  e.Set();
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.IsSet());
  e.Reset();
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.Wait(0));
  EXPECT_TRUE(Event(true, true).IsSet());
}

TEST(Event, AutoResetIsConsumedByTheWaitThatSeesIt) {
  Event e(false);
  e.Set();
  e.Set();  // setting twice still signals once
  EXPECT_TRUE(e.IsSet());  // looking does not consume
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.Wait(0));
  Event initially(false, true);
  EXPECT_TRUE(initially.Wait(0));
  EXPECT_FALSE(initially.Wait(0));
}

TEST(Event, WaitAnyGivesTheLowestSignalledIndex) {
  Event a(false), b(true), c(false);
  Event* all[] = {&a, &b, &c};
  EXPECT_EQ(-1, platform::WaitAny(all, 0));
  c.Set();
  b.Set();
  EXPECT_EQ(1, platform::WaitAny(all, 0));
  EXPECT_EQ(1, platform::WaitAny(all, 0));  // manual reset: still set
  b.Reset();
  EXPECT_EQ(2, platform::WaitAny(all, 0));
  EXPECT_EQ(-1, platform::WaitAny(all, 0));  // auto reset: consumed
}

TEST(Event, WaitAnyTimesOutAndWakesOnASetFromAnotherThread) {
  Event a(false), b(false);
  Event* all[] = {&a, &b};
  uint32_t start = platform::TickCount();
  EXPECT_EQ(-1, platform::WaitAny(all, 100));
  // Unsigned subtraction keeps the elapsed time right even if the tick count wraps between the two
  // reads.
  EXPECT_GE(platform::TickCount() - start, 100u);

  std::thread setter([&] {
    platform::SleepMs(50);
    b.Set();
  });
  start = platform::TickCount();
  EXPECT_EQ(1, platform::WaitAny(all, 10000));
  EXPECT_LT(platform::TickCount() - start, 5000u);
  setter.join();
}

TEST(Event, OneAutoResetSignalWakesOneOfTwoWaiters) {
  Event e(false);
  std::atomic<int> woken{0};
  auto waiter = [&] {
    // With a 300 ms limit each waiter ends on its own, so the count shows that one Set woke
    // exactly one of them.
    if (e.Wait(300)) ++woken;
  };
  std::thread first(waiter), second(waiter);
  platform::SleepMs(50);
  e.Set();
  first.join();
  second.join();
  EXPECT_EQ(1, woken.load());
}

}  // namespace
