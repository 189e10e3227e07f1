// The command processor and message acceptance against the store double:
// the branches a real store rarely takes (locked mailbox, quota, a store that
// fails to write) and what the reply then says.
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/Paths.h"
#include "mailbox/MailBoxDouble.h"
#include "platform/Files.h"
#include "queue/QueueFiles.h"
#include "smtp/SmtpServer.h"

namespace {

using mailbox_double::Operation;

class SmtpWithDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    mailbox_double::Reset();
    mailbox_double::AddDomain("example.com");
    for (const char* name : {"joe@example.com", "ann@example.com"}) mailbox_double::AddMailBox(name, "pw");
    mailbox_double::AddMailBox("small@example.com", "pw", /*quota=*/100);
    dir_ = "/tmp/kest-smtp-double-" + std::to_string(getpid()) + "/";
    platform::MakeDirectory(dir_);
    platform::MakeDirectory(dir_ + "Queue");
    core::SetProgramDir(dir_);
    c_.peerIPText = "127.0.0.2";
    c_.peerIPv4 = {127, 0, 0, 2};
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Runs one line through the processor; returns the replies it queued.
  std::string Line(const std::string& line) {
    size_t blank = line.find(' ');
    std::string word = line.substr(0, blank);
    for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    smtp::ProcessSMTPCommand(c_, word, blank == std::string::npos ? "" : line.substr(blank + 1));
    return TakeReplies();
  }
  std::string Data(const std::string& chunk) {
    smtp::ProcessSMTPCommand(c_, "", chunk);
    return TakeReplies();
  }
  std::string TakeReplies() {
    std::string out;
    for (const auto& node : c_.sendQueue.nodes)
      out.append(reinterpret_cast<const char*>(node.data.get()) + node.sent, node.length - node.sent);
    c_.sendQueue.nodes.clear();
    return out;
  }
  std::string Send(const std::vector<std::string>& recipients, const std::string& data) {
    Line("HELO x");
    Line("MAIL FROM:<a@foreign.test>");
    for (const std::string& r : recipients) EXPECT_EQ(Line("RCPT TO:<" + r + ">").substr(0, 4), "250 ") << r;
    EXPECT_EQ(Line("DATA").substr(0, 4), "354 ");
    return Data(data);
  }

  std::string dir_;
  smtp::TConnectionRecord c_;
};

const std::string kMessage = "Subject: t\r\n\r\nhello\r\n.\r\n";

TEST_F(SmtpWithDouble, StoreRefusalsGiveTheirReplies) {
  struct Case {
    int error;
    const char* reply;
  } cases[] = {{1, "550 Error - No such mailbox\r\n"},
               {3, "552 Error - Past quota\r\n"},
               {4, "450 Error - Mailbox locked\r\n"},
               {2, "554 Failed Error #2\r\n"}};
  for (const Case& k : cases) {
    mailbox_double::FailOn("joe@example.com", Operation::kOpen, k.error, 1);
    EXPECT_EQ(Send({"joe@example.com"}, kMessage), k.reply) << k.error;
  }
  EXPECT_EQ(mailbox_double::OpenHandleCount(), 0);
}

TEST_F(SmtpWithDouble, QuotaPassedOnWriteIsRefusedNotAcknowledged) {
  std::string big = "Subject: t\r\n\r\n" + std::string(300, 'q') + "\r\n.\r\n";
  EXPECT_EQ(Send({"small@example.com"}, big), "552 Error - Past quota\r\n");
  EXPECT_TRUE(mailbox_double::Messages("small@example.com").empty());
  mailbox_double::FailOn("joe@example.com", Operation::kDeliver, 100, 1);
  EXPECT_EQ(Send({"joe@example.com"}, kMessage), "554 Failed Error #100\r\n");
}

// A recipient that could not be served is reported whatever its place in the
// list, so the client never takes an undelivered copy for a delivered one.
TEST_F(SmtpWithDouble, AFailedRecipientIsNeverHiddenBehindALaterSuccess) {
  for (bool lockedFirst : {true, false}) {
    mailbox_double::FailOn("joe@example.com", Operation::kOpen, 4, 1);
    std::vector<std::string> order = lockedFirst ? std::vector<std::string>{"joe@example.com", "ann@example.com"}
                                                 : std::vector<std::string>{"ann@example.com", "joe@example.com"};
    EXPECT_EQ(Send(order, kMessage), "450 Error - Mailbox locked\r\n") << lockedFirst;
  }
  EXPECT_EQ(mailbox_double::Messages("ann@example.com").size(), 2u);
}

TEST_F(SmtpWithDouble, SuccessStoresOnceAndRepliesWithTheSize) {
  EXPECT_EQ(Send({"joe@example.com", "ann@example.com"}, kMessage),
            "250 Message received " + std::to_string(kMessage.size()) + " bytes\r\n");
  ASSERT_EQ(mailbox_double::Messages("joe@example.com").size(), 1u);
  EXPECT_NE(mailbox_double::Messages("joe@example.com")[0].find("\tfor joe@example.com; "), std::string::npos);
  EXPECT_EQ(mailbox_double::OpenHandleCount(), 0);
  EXPECT_TRUE(c_.recipients.empty());
  EXPECT_EQ(c_.state, smtp::csReady);
}

TEST_F(SmtpWithDouble, QueueThatCannotBeWrittenIsATemporaryFailure) {
  mailbox_double::AllowRelayFrom({127, 0, 0, 2});
  std::system(("rm -rf " + dir_ + "Queue").c_str());
  EXPECT_EQ(Send({"someone@far.test"}, kMessage), "451 Requested action aborted: local error in processing\r\n");
}

TEST_F(SmtpWithDouble, TerminatorFollowedByMoreThanAHundredBytesIsFound) {
  std::string chunk = kMessage + std::string(500, 'x');
  EXPECT_EQ(Send({"joe@example.com"}, chunk).substr(0, 4), "250 ");
}

TEST_F(SmtpWithDouble, TerminatorSplitAcrossChunks) {
  Send({"joe@example.com"}, "Subject: t\r\n\r\nbody\r\n");
  EXPECT_EQ(Data("."), "");
  EXPECT_EQ(Data("\r"), "");
  EXPECT_EQ(Data("\n").substr(0, 4), "250 ");
}

}  // namespace
