// The in-memory store double: the same answers as the real store on the
// common paths, and failures on demand.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "mailbox/MailBox.h"
#include "mailbox/MailBoxDouble.h"

namespace {

namespace fake = mailbox_double;

// Each test starts with example.com as the default domain, alice with the alias info, and bob with
// a quota of 10. TearDown expects no open handles, so every handle opened here is closed by hand.
class DoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    fake::AddDomain("example.com", true);
    fake::AddMailBox("alice@example.com", "pw", 0, "info");
    fake::AddMailBox("bob@example.com", "pw", 10);
  }
  void TearDown() override { EXPECT_EQ(fake::OpenHandleCount(), 0); }
};

TEST_F(DoubleTest, StoresPlainAndReadsWireForm) {
  char path[] = "/tmp/kest-double-XXXXXX";
  const int fd = ::mkstemp(path);
  ::unlink(path);
  const std::string smtp = "Subject: x\r\n\r\n..dot\r\n.\r\n";
  ASSERT_EQ(::write(fd, smtp.data(), smtp.size()), static_cast<ssize_t>(smtp.size()));
  // The delivery is opened through the alias in upper case. fake::Messages shows the stored form:
  // header first, the stuffed dot removed, the ".\r\n" line gone.
  const int32_t delivery = OpenMailBox("INFO@example.com", nullptr, nullptr, 0);
  ASSERT_GT(delivery, 100);
  EXPECT_EQ(SendMessageFromHandle(delivery, fd, "H: 1\r\n"), 0);
  CloseMailBox(delivery);
  ::close(fd);
  EXPECT_EQ(fake::Messages("alice@example.com"),
            std::vector<std::string>{"H: 1\r\nSubject: x\r\n\r\n.dot\r\n"});

  const uint8_t ip[4] = {127, 0, 0, 2};
  // The bare name resolves in the default domain, and the open session leaves the mailbox locked
  // against a second login.
  const int32_t session = OpenMailBox("alice", "pw", ip, 4);
  ASSERT_GT(session, 100);
  EXPECT_TRUE(fake::IsLocked("alice@example.com"));
  EXPECT_EQ(OpenMailBox("alice@example.com", "pw", ip, 4), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorLocked);
  int32_t length = 0;
  // The body is read back in wire form with ".dot" stuffed again. Deleting it and closing the
  // session leaves the mailbox empty.
  ASSERT_EQ(GetMessageBody(session, 1, nullptr, &length), 0);
  std::string body(static_cast<size_t>(length) + 1, '\0');
  ASSERT_EQ(GetMessageBody(session, 1, body.data(), &length), 0);
  EXPECT_EQ(body.substr(0, static_cast<size_t>(length)), "H: 1\r\nSubject: x\r\n\r\n..dot\r\n");
  EXPECT_EQ(DeleteMessage(session, 1), 0);
  CloseMailBox(session);
  EXPECT_TRUE(fake::Messages("alice@example.com").empty());
  EXPECT_NE(IsAuthIP("alice@example.com", ip, 4), 0);
  EXPECT_EQ(IsAuthIP("bob@example.com", ip, 4), 0);
}

TEST_F(DoubleTest, ProgrammedFailuresHappenAsOftenAsAsked) {
  // The count 2 makes the next two logins fail with the given error, and the third succeeds.
  fake::FailOn("alice@example.com", fake::Operation::kLogin, kMailErrorLocked, 2);
  // A failure set on the alias info also hits delivery opened as alice. ClearFailures drops it, so
  // the same handle then delivers.
  fake::FailOn("info@example.com", fake::Operation::kDeliver, kMailErrorFull);
  fake::FailOn("ghost@example.com", fake::Operation::kOpen, kMailErrorUndefined);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(OpenMailBox("alice@example.com", "pw", nullptr, 0), -1);
    EXPECT_EQ(GetLastMailError(), kMailErrorLocked);
  }
  const int32_t session = OpenMailBox("alice@example.com", "pw", nullptr, 0);
  EXPECT_GT(session, 100) << "the third login gets through";
  CloseMailBox(session);

  const int32_t delivery = OpenMailBox("alice@example.com", nullptr, nullptr, 0);
  EXPECT_EQ(SendMessage(delivery, "x\r\n", 3, 0), -1)
      << "the failure follows the alias to its mailbox";
  EXPECT_EQ(GetLastMailError(), kMailErrorFull);
  fake::ClearFailures();
  EXPECT_EQ(SendMessage(delivery, "x\r\n", 3, 0), 0);
  CloseMailBox(delivery);

  // ClearFailures removed the ghost failure too, so it is set again. The open fails with that
  // error even though ghost has no mailbox.
  fake::FailOn("ghost@example.com", fake::Operation::kOpen, kMailErrorUndefined);
  EXPECT_EQ(OpenMailBox("ghost@example.com", nullptr, nullptr, 0), -1);
  EXPECT_EQ(GetLastMailError(), kMailErrorUndefined) << "even for an address without a mailbox";

  const int32_t small = OpenMailBox("bob@example.com", nullptr, nullptr, 0);
  // 11 bytes exceed bob's quota of 10.
  EXPECT_EQ(SendMessage(small, "0123456789x", 11, 0), -1) << "over bob's quota of 10";
  EXPECT_EQ(GetLastMailError(), kMailErrorFull);
  CloseMailBox(small);
}

}  // namespace
