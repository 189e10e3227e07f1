// Concurrent use from four threads, and a store killed right after it
// accepted a message.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "tests/mailbox/StoreFixture.h"

namespace mailbox_test {
namespace {

// plain is what gets delivered, and wire is the POP3 body expected back.
struct TestMessage {
  std::string plain;
  std::string wire;
};

// Message `index` of thread `thread`, of varying size, with a line that
// needs dot-stuffing.
TestMessage MakeMessage(int thread, int index) {
  const std::string tag = "t" + std::to_string(thread) + "m" + std::to_string(index);
  // The filler is 0 to 5999 bytes long. For example, thread 1, index 2 gives (794 + 71) % 6000 =
  // 865.
  const std::string filler(static_cast<size_t>((index * 397 + thread * 71) % 6000), 'x');
  const std::string head = "Subject: " + tag + "\r\n\r\n";
  const std::string tail = filler + "\r\nEnd: " + tag + "\r\n";
  // The two forms differ only by the stuffed ".dot" line, so wire is exactly one byte longer than
  // plain.
  return {head + ".dot " + tag + "\r\n" + tail, head + "..dot " + tag + "\r\n" + tail};
}

std::string TagOf(const std::string& wire) {
  const size_t start = wire.find("Subject: ");
  if (start == std::string::npos) return "<no tag>";
  // 9 is the length of "Subject: ". The tag runs up to the first CR LF after it.
  return wire.substr(start + 9, wire.find("\r\n", start) - start - 9);
}

TEST_F(StoreTest, FourThreadsDeliverAndReadWithoutLossOrDamage) {
  AddDomain("example.com");
  const std::vector<std::string> mailboxes = {"a@example.com", "b@example.com"};
  for (const std::string& address : mailboxes) AddMailBox(address, "pw");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  std::mutex problemsMutex;
  std::vector<std::string> problems;
  // Worker threads report problems through this mutex-guarded list instead of using gtest
  // assertions.
  const auto problem = [&](std::string text) {
    std::lock_guard lock(problemsMutex);
    problems.push_back(std::move(text));
  };

  // Reads every message of a mailbox and checks each against what its tag
  // says it must be.
  const auto checkMailBox = [&](const std::string& address) {
    // Another thread may hold the login meanwhile; POP3 clients retry too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      Handle session = Login(address, "pw");
      if (!session.Valid()) {
        // Only kMailErrorLocked is retried. Any other login error is a problem.
        if (GetLastMailError() != kMailErrorLocked) return problem("login " + address);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      for (int32_t n = 1; n <= GetMessageCount(session.Get()); ++n) {
        const std::string wire = Body(session.Get(), n);
        const std::string tag = TagOf(wire);
        int thread = -1, index = -1;
        // The tag names the thread and index, so the message is rebuilt and compared byte for
        // byte.
        if (std::sscanf(tag.c_str(), "t%dm%d", &thread, &index) != 2 ||
            MakeMessage(thread, index).wire != wire) {
          problem("damaged message " + tag + " in " + address);
        }
        int32_t listed = 0;
        GetMessageScanListing(session.Get(), n, &listed);
        // Listed as clients count it: without the one stuffing dot.
        if (listed != static_cast<int32_t>(wire.size()) - 1) problem("size of " + tag);
      }
      return;
    }
    problem("mailbox stayed locked: " + address);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread t alternates between the two mailboxes, starting with index t % 2.
        const std::string& address = mailboxes[static_cast<size_t>((t + i) % 2)];
        const TestMessage message = MakeMessage(t, i);
        if (TestRCPT(address.c_str()) != 0) problem("lookup of " + address);
        Handle handle = Open(address);
        int32_t result = -1;
        // Even indices deliver plain bytes as the queue does. Odd indices deliver the wire form
        // plus the end line as an SMTP file, which must unstuff back to plain.
        if (i % 2 == 0) {
          result = SendMessage(handle.Get(), message.plain.data(),
                               static_cast<int32_t>(message.plain.size()), 0);
        } else {
          MessageFile file(base_, message.wire + ".\r\n");
          result = SendMessageFromHandle(handle.Get(), file.Fd(), "");
        }
        if (result != 0) problem("delivery t" + std::to_string(t) + "m" + std::to_string(i));
        // Every fifteenth message, the thread reads its whole mailbox while the others keep
        // delivering.
        if (i % 15 == 14) checkMailBox(address);
        // Thread 0 adds and deletes a spare mailbox every tenth message.
        if (t == 0 && i % 10 == 0) {
          // The catalog changes while the others look names up.
          const std::string extra = "extra" + std::to_string(i) + "@example.com";
          mailbox::admin::AddMailBox(extra, "pw", 0, "");
          mailbox::admin::DeleteMailBox(extra);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();

  // 4 threads × 60 messages gives 240 tags, each expected exactly once across both mailboxes.
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i)
      expected.insert("t" + std::to_string(t) + "m" + std::to_string(i));
  }
  std::set<std::string> found;
  for (const std::string& address : mailboxes) {
    std::set<int32_t> ids;
    Handle session = Login(address, "pw");
    ASSERT_TRUE(session.Valid());
    for (int32_t n = 1; n <= GetMessageCount(session.Get()); ++n) {
      const std::string wire = Body(session.Get(), n);
      EXPECT_TRUE(found.insert(TagOf(wire)).second) << "stored twice: " << TagOf(wire);
      // Ids must be unique within each mailbox.
      EXPECT_TRUE(ids.insert(GetMessageID(session.Get(), n)).second)
          << "message number used twice in " << address;
    }
    // substr(0, 1) takes the one-letter local part, "a" or "b". Nothing may be left in tmp/.
    EXPECT_TRUE(FilesIn(MailBoxDir("example.com", address.substr(0, 1)) / "tmp").empty());
  }
  EXPECT_EQ(found, expected);
}

TEST_F(StoreTest, AMessageStoredBeforeTheProcessIsKilledIsInNew) {
  AddDomain("example.com");
  AddMailBox("alice@example.com", "pw");
  MessageFile file(base_, "Subject: durable\r\n\r\n..kept\r\n.\r\n");
  // The child opens its own connection to the database.
  ASSERT_EQ(mailbox::admin::ResetStore(), mailbox::admin::Result::kOk);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int32_t handle = OpenMailBox("alice@example.com", nullptr, nullptr, 0);
    // The child kills itself right after a successful send, so no close or cleanup runs. _exit(3)
    // is reached only when delivery failed, and the parent tells the two cases apart by the
    // signal.
    if (SendMessageFromHandle(handle, file.Fd(), "X-Test: 1\r\n") == 0) ::kill(::getpid(), SIGKILL);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the delivery failed";

  const fs::path dir = MailBoxDir("example.com", "alice");
  const std::vector<std::string> stored = FilesIn(dir / "new");
  ASSERT_EQ(stored.size(), 1u);
  // On disk the header comes first and the dots are unstuffed. Reading it back re-stuffs ".kept".
  EXPECT_EQ(ReadFile(dir / "new" / stored[0]), "X-Test: 1\r\nSubject: durable\r\n\r\n.kept\r\n");
  EXPECT_TRUE(FilesIn(dir / "tmp").empty());
  Handle session = Login("alice@example.com", "pw");
  ASSERT_EQ(GetMessageCount(session.Get()), 1);
  EXPECT_EQ(Body(session.Get(), 1), "X-Test: 1\r\nSubject: durable\r\n\r\n..kept\r\n");
}

}  // namespace
}  // namespace mailbox_test
