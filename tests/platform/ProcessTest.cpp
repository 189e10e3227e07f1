/*
 * Checks process paths, ChildProcess spawning, waiting, killing and ownership, and ParentSignals,
 * which turns signals sent to this process, child endings and an optional periodic timer into Kind
 * values that Wait hands out one at a time. A child ended by a signal reports 128 plus the signal
 * number as its exit code. Each ParentSignals object is made before its signals are sent, and
 * WaitFor passes over child-ended notices that other tests in this process can leave queued.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "platform/Clock.h"
#include "platform/Process.h"

namespace {

using platform::ChildProcess;
using platform::ParentSignals;
using Kind = platform::ParentSignals::Kind;

TEST(Process, Paths) {
  std::string exe = platform::ExecutablePath();
  EXPECT_NE(std::string::npos, exe.rfind("/platform_tests"));
  EXPECT_EQ(exe.substr(0, exe.rfind('/') + 1), platform::ExecutableDir());
  std::string cwd = platform::CurrentDir();
  ASSERT_FALSE(cwd.empty());
  EXPECT_EQ('/', cwd.front());
  EXPECT_EQ('/', cwd.back());
}

TEST(ChildProcess, ExitCodes) {
  const struct {
    std::vector<std::string> args;
    int exitCode;
  } rows[] = {
      {{"/bin/true"}, 0},
      {{"/bin/false"}, 1},
      {{"/bin/sh", "-c", "exit 7"}, 7},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15},
  };
  // The list after the path begins with a program name, argv style; the row running kill -TERM $$
  // ends its own shell, so its code is 128 + 15.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.back());
    auto child = ChildProcess::Spawn(row.args[0], row.args);
    ASSERT_TRUE(child.has_value());
    EXPECT_TRUE(child->Wait(10000));
    EXPECT_TRUE(child->Ended());
    EXPECT_EQ(row.exitCode, child->ExitCode());
  }
}

TEST(ChildProcess, SameEnvironmentAndDirectory) {
  setenv("KEST_PROBE", "inherited", 1);
  auto child = ChildProcess::Spawn(
      "/bin/sh", {"sh", "-c", "test \"$KEST_PROBE\" = inherited && test \"$(pwd)/\" = \"" + platform::CurrentDir() + "\""});
  // The environment is taken at spawn, so the variable can go once Spawn returns; pwd prints no
  // trailing slash, hence the "/" added before comparing with CurrentDir.
  unsetenv("KEST_PROBE");
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->Wait(10000));
  EXPECT_EQ(0, child->ExitCode());
}

TEST(ChildProcess, MissingProgramFails) {
  EXPECT_FALSE(ChildProcess::Spawn("/nonexistent/kest-no-program", {"x"}).has_value());
}

TEST(ChildProcess, WaitTimesOutThenKillEndsIt) {
  auto child = ChildProcess::Spawn("/bin/sleep", {"sleep", "30"});
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(platform::ProcessExists(child->Pid()));
  uint32_t start = platform::TickCount();
  EXPECT_FALSE(child->Wait(100));
  EXPECT_GE(platform::TickCount() - start, 100u);
  EXPECT_FALSE(child->Ended());
  child->Kill();
  EXPECT_TRUE(child->Wait(10000));
  // Kill ends the child with signal 9, so the exit code is 137.
  EXPECT_EQ(128 + 9, child->ExitCode());
}

TEST(ChildProcess, DestructorKillsAndReaps) {
  int pid;
  {
    auto child = ChildProcess::Spawn("/bin/sleep", {"sleep", "30"});
    ASSERT_TRUE(child.has_value());
    pid = child->Pid();
    // Only moved is destroyed holding a live process, and afterwards no process with that pid may
    // exist, so destruction must both kill and reap it.
    ChildProcess moved = std::move(*child);  // the moved-from object owns nothing
  }
  EXPECT_FALSE(platform::ProcessExists(pid));
}

TEST(ChildProcess, DetachedChildIsLeftRunning) {
  int pid;
  {
    auto child = ChildProcess::Spawn("/bin/sleep", {"sleep", "30"});
    ASSERT_TRUE(child.has_value());
    pid = child->Pid();
    child->Detach();
  }
  EXPECT_TRUE(platform::ProcessExists(pid));
  EXPECT_TRUE(platform::SendSignal(pid, platform::Signal::Kill));
}

// The next signal, passing over child-ended notices that other tests of
// this process may have left, unless one is wanted. Waits up to 5 s for a
// signal, or 50 ms when none is expected.
Kind WaitFor(ParentSignals& signals, Kind wanted) {
  // At most ten waits, so a wanted signal that never comes fails after about 50 s instead of
  // hanging.
  for (int i = 0; i < 10; ++i) {
    Kind got = signals.Wait(wanted == Kind::None ? 50 : 5000);
    if (got != Kind::ChildEnded || wanted == Kind::ChildEnded) return got;
  }
  return Kind::None;
}

TEST(ParentSignals, SignalsSentToSelf) {
  // An interval of 0 starts no timer, going by the 50 ms ticks that ParentSignals(50) produces
  // below.
  ParentSignals signals(0);
  const struct {
    platform::Signal sent;
    Kind seen;
  } rows[] = {
      {platform::Signal::Restart, Kind::Restart},
      {platform::Signal::Quit, Kind::Quit},
      {platform::Signal::ServiceStop, Kind::ServiceStop},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(platform::SendSignal(platform::CurrentPid(), row.sent));
    EXPECT_EQ(row.seen, WaitFor(signals, row.seen));
  }
  EXPECT_EQ(Kind::None, WaitFor(signals, Kind::None));
}

TEST(ParentSignals, SignalsThatArriveTogetherComeOutOneByOne) {
  ParentSignals signals(0);
  platform::SendSignal(platform::CurrentPid(), platform::Signal::Restart);
  platform::SendSignal(platform::CurrentPid(), platform::Signal::ServiceStop);
  std::set<Kind> seen;
  // The order of the two signals is not fixed, so both results go into a set; passing Restart only
  // makes WaitFor skip child endings and use the long wait.
  seen.insert(WaitFor(signals, Kind::Restart));
  seen.insert(WaitFor(signals, Kind::Restart));
  EXPECT_EQ((std::set<Kind>{Kind::Restart, Kind::ServiceStop}), seen);
  EXPECT_EQ(Kind::None, WaitFor(signals, Kind::None));
}

TEST(ParentSignals, TimerTicksUntilStopped) {
  ParentSignals signals(50);
  uint32_t start = platform::TickCount();
  EXPECT_EQ(Kind::Timer, WaitFor(signals, Kind::Timer));
  EXPECT_EQ(Kind::Timer, WaitFor(signals, Kind::Timer));
  EXPECT_GE(platform::TickCount() - start, 100u);
  signals.StopTimer();
  EXPECT_EQ(Kind::None, signals.Wait(150));
  signals.StartTimer(30);
  EXPECT_EQ(Kind::Timer, WaitFor(signals, Kind::Timer));
}

TEST(ParentSignals, ChildEndingAndChildrenStartUnblocked) {
  ParentSignals signals(0);
  // The parent blocks SIGTERM; its child must not inherit that.
  auto child = ChildProcess::Spawn("/bin/sleep", {"sleep", "30"});
  ASSERT_TRUE(child.has_value());
  // The pause gives the child time to start before it is sent Quit, which the 128 + 15 code shows
  // to be SIGTERM.
  platform::SleepMs(50);
  ASSERT_TRUE(platform::SendSignal(child->Pid(), platform::Signal::Quit));
  ASSERT_TRUE(child->Wait(10000)) << "the child ignored SIGTERM";
  EXPECT_EQ(128 + 15, child->ExitCode());
  EXPECT_EQ(Kind::ChildEnded, WaitFor(signals, Kind::ChildEnded));
}

TEST(Process, LowerThreadPriorityAffectsTheCallingThreadOnly) {
  int before = platform::ThreadNiceValue();
  int inThread = before, other = before;
  std::thread lowered([&] {
    platform::LowerThreadPriority(5);
    inThread = platform::ThreadNiceValue();
  });
  lowered.join();
  other = platform::ThreadNiceValue();
  // Nice values stop at 19, so a thread already above 14 lands on 19; the main thread's value must
  // stay as it was.
  EXPECT_EQ(std::min(19, before + 5), inThread);
  EXPECT_EQ(before, other);
}

}  // namespace
