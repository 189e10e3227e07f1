/*
 * Checks named shared memory and named events that other processes reach by name. Every name goes
 * through InstanceName, which appends a 17-character suffix from the program directory, or the
 * value of KEST_INSTANCE when that is set, so separate instances keep separate objects. SetUp and
 * TearDown clear that variable, and Name adds the process id so concurrent test runs use different
 * names.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Shared.h"

namespace {

using platform::NamedEvent;
using platform::SharedMapping;

// Names of this test process only, and KEST_INSTANCE restored afterwards.
class SharedTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("KEST_INSTANCE"); }
  void TearDown() override { unsetenv("KEST_INSTANCE"); }
  std::string Name(const std::string& base) { return "kest_test_" + base + "_" + std::to_string(platform::CurrentPid()); }
};

TEST_F(SharedTest, InstanceNameAppendsTheSuffixOrOneFromTheProgramDirectory) {
  const std::string own = platform::DirectorySuffix(platform::ExecutableDir());
  EXPECT_EQ("fm_KestMailHandle" + own, platform::InstanceName("fm_KestMailHandle"));
  EXPECT_EQ(17u, own.size());
  // The suffix depends only on the directory: the same directory gives the same text, another
  // gives other text.
  EXPECT_NE(own, platform::DirectorySuffix("/opt/kest-b/"));
  EXPECT_EQ(own, platform::DirectorySuffix(platform::ExecutableDir()));
  setenv("KEST_INSTANCE", "_b", 1);
  EXPECT_EQ("fm_KestMailHandle_b", platform::InstanceName("fm_KestMailHandle"));
}

TEST_F(SharedTest, TwoMappingsOfOneNameShareTheirBytes) {
  const std::string name = Name("stop");
  auto first = SharedMapping::OpenOrCreate(name, 100);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(100u, first->Size());
  EXPECT_EQ(0, first->Data()[0]);  // created zero-filled
  auto second = SharedMapping::OpenExisting(name, 100);
  ASSERT_TRUE(second.has_value());
  first->Data()[0] = 1;
  first->Data()[99] = 42;
  EXPECT_EQ(1, second->Data()[0]);
  EXPECT_EQ(42, second->Data()[99]);

  // Another instance has objects of its own.
  setenv("KEST_INSTANCE", "_other", 1);
  // Under another instance the same base name is a different object, so it must be created and
  // starts zero-filled; Remove there deletes only that object.
  EXPECT_FALSE(SharedMapping::OpenExisting(name, 100).has_value());
  auto other = SharedMapping::OpenOrCreate(name, 100);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(0, other->Data()[0]);
  EXPECT_TRUE(SharedMapping::Remove(name));
  unsetenv("KEST_INSTANCE");

  // A mapping stays usable after its name is removed.
  EXPECT_TRUE(SharedMapping::Remove(name));
  EXPECT_EQ(42, second->Data()[99]);
  EXPECT_FALSE(SharedMapping::OpenExisting(name, 100).has_value());
}

TEST_F(SharedTest, SizesNeverMapPastTheObject) {
  const std::string name = Name("size");
  auto small = SharedMapping::OpenOrCreate(name, 10);
  ASSERT_TRUE(small.has_value());
  small->Data()[9] = 9;
  // OpenExisting refuses a size larger than the object, while OpenOrCreate grows it and keeps the
  // bytes already written; a size of 0 is refused outright.
  EXPECT_FALSE(SharedMapping::OpenExisting(name, 4096).has_value());
  auto larger = SharedMapping::OpenOrCreate(name, 4096);  // grows the object
  ASSERT_TRUE(larger.has_value());
  EXPECT_EQ(9, larger->Data()[9]);
  larger->Data()[4095] = 1;
  EXPECT_TRUE(SharedMapping::OpenExisting(name, 4096).has_value());
  EXPECT_FALSE(SharedMapping::OpenOrCreate(name, 0).has_value());
  SharedMapping::Remove(name);
}

TEST_F(SharedTest, NamedEventSignalWaitAndDrain) {
  const std::string name = Name("ev");
  EXPECT_FALSE(NamedEvent::Signal(name));  // nobody owns it yet
  auto event = NamedEvent::Create(name);
  ASSERT_TRUE(event.has_value());
  EXPECT_FALSE(NamedEvent::Create(name).has_value());  // one owner per name
  EXPECT_FALSE(event->Wait(20));

  for (int i = 0; i < 5; ++i) EXPECT_TRUE(NamedEvent::Signal(name));
  EXPECT_TRUE(event->Wait(1000));
  EXPECT_FALSE(event->Wait(20));  // auto-reset: all signals taken at once

  std::thread signaller([&] {
    platform::SleepMs(50);
    NamedEvent::Signal(name);
  });
  EXPECT_TRUE(event->Wait(5000));
  signaller.join();

  NamedEvent::Signal(name);
  // Drain takes a pending signal without waiting, so the next short wait finds nothing.
  event->Drain();
  EXPECT_FALSE(event->Wait(20));
}

TEST_F(SharedTest, NamedEventsOfAnotherInstanceAreApart) {
  const std::string name = Name("inst");
  auto plain = NamedEvent::Create(name);
  ASSERT_TRUE(plain.has_value());
  setenv("KEST_INSTANCE", "_b", 1);
  auto other = NamedEvent::Create(name);
  ASSERT_TRUE(other.has_value());
  // With KEST_INSTANCE still "_b", Signal reaches only the event created under that suffix, and
  // the first one stays quiet.
  EXPECT_TRUE(NamedEvent::Signal(name));
  EXPECT_TRUE(other->Wait(1000));
  EXPECT_FALSE(plain->Wait(20));
}

TEST_F(SharedTest, NamedEventAcrossProcesses) {
  const std::string name = Name("proc");
  auto event = NamedEvent::Create(name);
  ASSERT_TRUE(event.has_value());
  // This test program, started again, signals from another process.
  setenv("KEST_TEST_SIGNAL", name.c_str(), 1);
  // The child reruns this binary with a filter that selects only the disabled helper below; the
  // name reaches it through KEST_TEST_SIGNAL, which is set just around the spawn because the child
  // takes its environment at start.
  auto child = platform::ChildProcess::Spawn(
      platform::ExecutablePath(),
      {"platform_tests", "--gtest_also_run_disabled_tests", "--gtest_filter=SharedHelper.DISABLED_SignalNamedEvent"});
  unsetenv("KEST_TEST_SIGNAL");
  ASSERT_TRUE(child.has_value());
  // The event is awaited first, and then the child must exit with 0, which means its checks
  // passed.
  EXPECT_TRUE(event->Wait(10000));
  ASSERT_TRUE(child->Wait(10000));
  EXPECT_EQ(0, child->ExitCode());
}

// Run only by the test above, in a child process.
TEST(SharedHelper, DISABLED_SignalNamedEvent) {
  // The DISABLED_ prefix keeps this out of ordinary runs, and the name it signals comes from
  // NamedEventAcrossProcesses through the environment.
  const char* name = std::getenv("KEST_TEST_SIGNAL");
  ASSERT_NE(nullptr, name);
  EXPECT_TRUE(NamedEvent::Signal(name));
}

}  // namespace
