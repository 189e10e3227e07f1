// The parent and child processes of the real program: start, restart,
// supervision, the change of date, and the operator's process commands.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/Shared.h"
#include "tests/support/KestInstance.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kGateway = "gateway 127.0.0.1";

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

// A pid file left by a crash names a process that is alive (here: this
// test); only a locked file is trusted, by kest and by kestctl.
TEST(Process, AStalePidFileNeitherBlocksTheStartNorMisleadsKestctl) {
  kesttest::KestInstance kest({kGateway}, {}, /*start=*/false);
  kesttest::WriteFile(kest.Dir() + "kest.pid", std::to_string(getpid()) + "\n");
  auto status = kest.Kestctl("status");
  EXPECT_NE(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("not running"), std::string::npos) << status.output;
  auto shutdown = kest.Kestctl("shutdown");  // must not signal this test
  EXPECT_NE(shutdown.status, 0) << shutdown.output;

  kest.Start();
  EXPECT_TRUE(kest.WaitForLog("Child process initialized.", 1ms)) << kesttest::ReadFile(kest.Dir() + "stderr.txt");
  EXPECT_EQ(kesttest::ReadFile(kest.Dir() + "kest.pid"), std::to_string(kest.ParentPid()) + "\n");
  auto r = kesttest::RunCommand("cd '" + kest.Dir() + "' && env " + kest.Environment() + " ./kest");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("already running"), std::string::npos) << r.output;
}

// Without KEST_INSTANCE, copies in two directories must not share the stop
// flag: stopping one leaves the other serving.
TEST(Process, TwoInstallationsWithoutAnInstanceNameAreIndependent) {
  kesttest::KestInstance first({kGateway}, {{"KEST_INSTANCE", ""}});
  kesttest::KestInstance second({kGateway}, {{"KEST_INSTANCE", ""}});
  ASSERT_EQ(second.Kestctl("status").status, 0) << second.Kestctl("status").output;
  EXPECT_EQ(first.Kestctl("stop").status, 0);
  EXPECT_TRUE(first.WaitForLog("Child process shutdown.", 20s));
  std::this_thread::sleep_for(6s);  // beyond the child's 5 s look at the flag
  EXPECT_FALSE(second.WaitForLog("Child process shutdown.", 1ms));
  auto status = second.Kestctl("status");
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(first.Kestctl("status").status, 0);
  first.Stop();
  second.Stop();
  for (const auto* kest : {&first, &second})
    kesttest::RunCommand("rm -f /dev/shm/*" + platform::DirectorySuffix(kest->Dir()));
}

// The parent is killed; its child still holds the ports when a new parent
// starts at once. The new parent must end the leftover child first.
TEST(Process, AQuickRestartAfterAKilledParentGetsAListeningChild) {
  kesttest::KestInstance kest({kGateway});
  const int oldChild = ChildOf(kest.ParentPid());
  ASSERT_GT(oldChild, 0);
  kill(kest.ParentPid(), SIGKILL);
  kest.Stop();  // reaps the killed parent
  kest.Start();
  ASSERT_TRUE(kest.WaitForLog("Child process initialized.", 30s, 2));
  EXPECT_NE(kill(oldChild, 0), 0) << "the leftover child was ended";
  auto status = kest.Kestctl("status");
  EXPECT_EQ(status.status, 0) << status.output;
  kesttest::LineClient client(kest.smtpPort);
  EXPECT_EQ(client.ReadLine().substr(0, 3), "220");
}

// A listen address the child cannot bind (this test holds the port).
TEST(Process, StatusFailsWhenAListenAddressDoesNotAcceptConnections) {
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string taken = "listen pop3 127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  kesttest::KestInstance kest({kGateway, taken});
  auto status = kest.Kestctl("status");
  EXPECT_NE(status.status, 0) << status.output;
  EXPECT_NE(status.output.find(std::to_string(ntohs(address.sin_port)) + ": does not accept connections"),
            std::string::npos)
      << status.output;
  EXPECT_NE(status.output.find(std::to_string(kest.smtpPort) + ": accepts connections"), std::string::npos)
      << status.output;
  close(blocker);
}

// The harness's set-up verbs check kestctl's result, and a message sent in
// one call reaches the store of the running server, which sees kestctl's
// changes while it runs.
TEST(Process, OperatorSetUpAndDeliveryReachTheRunningServersStore) {
  kesttest::KestInstance kest({kGateway});
  kest.AddDomain("example.com");
  EXPECT_THROW(kest.AddDomain("example.com"), std::runtime_error);
  kest.AddMailBox("joe@example.com", "secret", 2000);
  std::this_thread::sleep_for(1100ms);  // the running store looks for changes once a second
  kest.Deliver("sender@remote.example", {"joe@example.com"}, "Subject: hello\r\n\r\n.dot line\r\n");
  auto stored = kest.StoredMessages("example.com", "joe");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].find("\r\n\r\n.dot line\r\n"), std::string::npos) << stored[0];
  EXPECT_EQ(kesttest::SendMail(kest.smtpPort, "sender@remote.example", {"joe@example.com"},
                               "Subject: big\r\n\r\n" + std::string(3000, 'x')),
            "552 Error - Past quota");
}

TEST(Process, RestartReportsTheNewChild) {
  kesttest::KestInstance kest({kGateway});
  auto r = kest.Kestctl("restart");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("is up"), std::string::npos) << r.output;
}

TEST(Process, AStoreThatCannotBeOpenedEndsTheChildWithAReason) {
  kesttest::KestInstance kest({kGateway}, {}, /*start=*/false);
  kesttest::WriteFile(kest.Dir() + "MailBox", "a file where the store's directory belongs");
  kest.Start();  // no child gets as far as "initialized"
  EXPECT_TRUE(kest.WaitForLog("The mailbox store cannot be opened", 1ms)) << kest.LogText();
  const std::string errors = kesttest::ReadFile(kest.Dir() + "stderr.txt");
  EXPECT_NE(errors.find("The mailbox store cannot be opened: cannot create " + kest.Dir() + "MailBox"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("ended unexpectedly"), std::string::npos) << errors;
  EXPECT_TRUE(kest.ParentRunning());
  EXPECT_NE(kest.Kestctl("status").status, 0);
}

}  // namespace
