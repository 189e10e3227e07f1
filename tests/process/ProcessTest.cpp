// The parent and child processes of the real program: start, restart,
// supervision, the change of date, and the operator's process commands.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "tests/support/KestInstance.h"

namespace {

using namespace std::chrono_literals;

int ChildOf(int parentPid) {
  auto r = kesttest::RunCommand("pgrep -P " + std::to_string(parentPid));
  return std::atoi(r.output.c_str());
}

int WaitForNewChild(int parentPid, int oldChild, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int child = ChildOf(parentPid);
    if (child > 0 && child != oldChild) return child;
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Process, ParentStartsOneChildAndStatusSaysRunning) {
  kesttest::KestInstance kest;
  EXPECT_GT(ChildOf(kest.ParentPid()), 0);
  auto status = kest.Kestctl("status");
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("running"), std::string::npos) << status.output;
  EXPECT_EQ(kesttest::ReadFile(kest.Dir() + "kest.pid"), std::to_string(kest.ParentPid()) + "\n");
}

TEST(Process, ChildArgumentInCapitalsStartsAParent) {
  kesttest::KestInstance kest({}, {}, /*start=*/false);
  auto r = kesttest::RunCommand("cd '" + kest.Dir() + "' && env " + kest.Environment() +
                                " sh -c './kest /CHILD_PROCESS >/dev/null 2>&1 & echo $!'");
  int pid = std::atoi(r.output.c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(kest.WaitForLog("Child process initialized."));
  EXPECT_GT(ChildOf(pid), 0);  // a parent: it started a child of its own
  EXPECT_EQ(kesttest::ReadFile(kest.Dir() + "kest.pid"), std::to_string(pid) + "\n");
  kill(pid, SIGTERM);
  for (int i = 0; i < 400 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(kill(pid, 0), 0);
}

TEST(Process, RestartReplacesTheChild) {
  kesttest::KestInstance kest;
  int first = ChildOf(kest.ParentPid());
  auto r = kest.Kestctl("restart");
  EXPECT_EQ(r.status, 0) << r.output;
  int second = WaitForNewChild(kest.ParentPid(), first, 20s);
  EXPECT_GT(second, 0);
  EXPECT_TRUE(kest.WaitForLog("Child process initialized.", 15s, 2));
  EXPECT_TRUE(kest.WaitForLog("Child process shutdown."));
}

TEST(Process, ShutdownEndsBothWithinTheWindDown) {
  kesttest::KestInstance kest;
  int child = ChildOf(kest.ParentPid());
  auto start = std::chrono::steady_clock::now();
  auto r = kest.Kestctl("shutdown");
  EXPECT_EQ(r.status, 0) << r.output;
  while (kest.ParentRunning() && std::chrono::steady_clock::now() - start < 30s) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(kest.ParentRunning());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s + 3 * 5s);
  EXPECT_NE(kill(child, 0), 0);
  EXPECT_TRUE(kest.WaitForLog("Child process shutdown."));
  EXPECT_FALSE(kesttest::ReadFile(kest.Dir() + "kest.pid").size());
  EXPECT_NE(kest.Kestctl("status").status, 0);
}

TEST(Process, ServiceStopEndsTheChildOnlyAndStatusReportsStopped) {
  kesttest::KestInstance kest;
  int child = ChildOf(kest.ParentPid());
  EXPECT_EQ(kest.Kestctl("stop").status, 0);
  EXPECT_TRUE(kest.WaitForLog("Child process shutdown.", 20s));
  for (int i = 0; i < 100 && kill(child, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(6s);  // longer than the first respawn pause: no new child
  EXPECT_EQ(ChildOf(kest.ParentPid()), 0);
  EXPECT_TRUE(kest.ParentRunning());
  auto status = kest.Kestctl("status");
  EXPECT_NE(status.output.find("stopped"), std::string::npos) << status.output;
}

TEST(Process, KilledChildIsReplaced) {
  kesttest::KestInstance kest;
  int child = ChildOf(kest.ParentPid());
  kill(child, SIGKILL);
  EXPECT_GT(WaitForNewChild(kest.ParentPid(), child, 15s), 0);
  EXPECT_TRUE(kest.WaitForLog("Child process initialized.", 15s, 2));
  EXPECT_NE(kesttest::ReadFile(kest.Dir() + "stderr.txt").find("ended unexpectedly"), std::string::npos);
}

TEST(Process, MissingConfigurationDoesNotMakeTheParentSpin) {
  kesttest::KestInstance kest({}, {}, /*start=*/false);
  unlink((kest.Dir() + "kest.cfg").c_str());
  kest.Start();  // no child ever logs; Start gives up waiting
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(kest.ParentRunning());
  std::string errors = kesttest::ReadFile(kest.Dir() + "stderr.txt");
  // Starts at 0 s, 5 s, 15 s: within ~17 s at most three child starts.
  EXPECT_LE(Occurrences(errors, "ended unexpectedly"), 3u) << errors;
  EXPECT_GE(Occurrences(errors, "Cannot open the configuration file kest.cfg"), 1u) << errors;
}

TEST(Process, DateChangeStartsAChildWithTheNewDaysLog) {
  std::string clockFile = "/tmp/kest-clock-" + std::to_string(getpid());
  kesttest::WriteFile(clockFile, "0");
  kesttest::KestInstance dated({}, {{"KEST_CLOCK_FILE", clockFile}, {"KEST_DATE_CHECK_MS", "300"}});
  auto before = kesttest::RunCommand("ls '" + dated.Dir() + "logs'").output;
  kesttest::WriteFile(clockFile, "86400");  // tomorrow
  EXPECT_TRUE(dated.WaitForLog("Child process initialized.", 20s, 2));
  auto after = kesttest::RunCommand("ls '" + dated.Dir() + "logs'").output;
  EXPECT_EQ(Occurrences(before, ".log"), 1u) << before;
  EXPECT_EQ(Occurrences(after, ".log"), 2u) << after;
  unlink(clockFile.c_str());
}

}  // namespace
