// The command processor and message acceptance against the store double:
// the branches a real store rarely takes (locked mailbox, quota, a store that
// fails to write) and what the reply then says.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <iterator>

#include "core/Paths.h"
#include "mailbox/MailBox.h"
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
    smtp::ProcessSMTPCommand(thread_, c_, word, blank == std::string::npos ? "" : line.substr(blank + 1));
    return TakeReplies();
  }
  std::string Data(const std::string& chunk) {
    smtp::ProcessMessageData(thread_, c_, chunk);
    return TakeReplies();
  }
  std::string TakeReplies() {
    std::string out;
    for (const auto& node : c_.sendQueue.nodes)
      out.append(reinterpret_cast<const char*>(node.data.get()) + node.sent, node.length - node.sent);
    c_.sendQueue.nodes.clear();
    return out;
  }
  std::string Send(const std::vector<std::string>& recipients, const std::string& data,
                   const std::string& sender = "a@foreign.test") {
    Line("HELO x");
    Line("MAIL FROM:<" + sender + ">");
    for (const std::string& r : recipients) EXPECT_EQ(Line("RCPT TO:<" + r + ">").substr(0, 4), "250 ") << r;
    EXPECT_EQ(Line("DATA").substr(0, 4), "354 ");
    return Data(data);
  }

  std::string dir_;
  smtp::SmtpThread thread_{smtp::DeliveryMode::kInline};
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
}

// A store that is busy or cannot write may take the message later: the
// client is asked to try again, never told the message was refused.
TEST_F(SmtpWithDouble, TemporaryStoreErrorsAskTheClientToRetry) {
  for (Operation operation : {Operation::kOpen, Operation::kDeliver}) {
    mailbox_double::FailOn("joe@example.com", operation, kMailErrorUndefined, 1);
    EXPECT_EQ(Send({"joe@example.com"}, kMessage), "451 Requested action aborted: local error in processing\r\n");
  }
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

// Some recipients served and others refused for good: the client gets 250
// (a refusal would make it send the message again to those who have it) and
// the sender, who has a mailbox here, a notice naming the refused ones. A
// temporary failure of any recipient still asks for a retry.
TEST_F(SmtpWithDouble, MixedOutcomes) {
  mailbox_double::AllowRelayFrom({127, 0, 0, 2});
  const std::string big = "Subject: t\r\n\r\n" + std::string(300, 'q') + "\r\n.\r\n";
  EXPECT_EQ(Send({"joe@example.com", "small@example.com"}, big, "ann@example.com").substr(0, 4), "250 ");
  ASSERT_EQ(mailbox_double::Messages("joe@example.com").size(), 1u);
  auto notices = mailbox_double::Messages("ann@example.com");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("Return-Path: <>\r\n"), std::string::npos);
  EXPECT_NE(notices[0].find("  small@example.com: 552 Error - Past quota\r\n"), std::string::npos);
  EXPECT_NE(notices[0].find(std::string(300, 'q')), std::string::npos);

  // A foreign sender gets no notice, but the reply is the same.
  EXPECT_EQ(Send({"small@example.com", "joe@example.com"}, big).substr(0, 4), "250 ");
  EXPECT_EQ(mailbox_double::Messages("ann@example.com").size(), 1u);

  mailbox_double::FailOn("joe@example.com", Operation::kOpen, kMailErrorLocked, 1);
  EXPECT_EQ(Send({"small@example.com", "joe@example.com"}, big), "450 Error - Mailbox locked\r\n");
  EXPECT_EQ(Send({"small@example.com"}, big), "552 Error - Past quota\r\n");
  EXPECT_EQ(mailbox_double::OpenHandleCount(), 0);
}

// RCPT accepts a bare mailbox name of the default domain; delivery must find
// it, and a recipient delivery cannot place is a failure, never skipped.
TEST_F(SmtpWithDouble, EveryAcceptedRecipientIsDeliveredOrReported) {
  mailbox_double::AddDomain("home.test", /*isDefault=*/true);
  mailbox_double::AddMailBox("postmaster@home.test", "pw");
  EXPECT_EQ(Send({"postmaster", "joe@example.com"}, kMessage).substr(0, 4), "250 ");
  auto stored = mailbox_double::Messages("postmaster@home.test");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].find("\tfor postmaster@home.test; "), std::string::npos);

  // One no server could be found for is refused at once, with the reason.
  mailbox_double::AllowRelayFrom({127, 0, 0, 2});
  Line("MAIL FROM:<a@foreign.test>");
  EXPECT_EQ(Line("RCPT TO:<ab>"), "553 5.1.3 The recipient address has no domain.\r\n");
}

TEST_F(SmtpWithDouble, ControlBytesInNamesAndAddressesAreRefused) {
  const std::string nul(1, '\0');
  const std::string lines[] = {"HELO evil\nX-Injected: 1", "EHLO a" + nul + "b", "MAIL FROM:<a\nb@foreign.test>",
                               "MAIL FROM:<a\tb@foreign.test>", "RCPT TO:<joe@example.com\r>",
                               "RCPT TO:<jo" + nul + "e@example.com>"};
  Line("HELO ok");
  Line("MAIL FROM:<ok@foreign.test>");
  for (const std::string& line : lines) EXPECT_EQ(Line(line).substr(0, 4), "501 ") << line;
  EXPECT_EQ(c_.heloName, "ok");
  EXPECT_TRUE(c_.recipients.empty());
}

// Bytes after the end-of-data line are not part of the message: stored or
// queued, they would reach the next server as commands from this one.
TEST_F(SmtpWithDouble, NothingAfterTheTerminatorIsStored) {
  mailbox_double::AllowRelayFrom({127, 0, 0, 2});
  const std::string smuggled = "MAIL FROM:<x@y.test>\r\nRCPT TO:<v@z.test>\r\nDATA\r\nforged\r\n.\r\n";
  EXPECT_EQ(Send({"joe@example.com", "someone@far.test"}, kMessage + smuggled),
            "250 Message received " + std::to_string(kMessage.size()) + " bytes\r\n");
  EXPECT_EQ(mailbox_double::Messages("joe@example.com")[0].find("forged"), std::string::npos);
  auto bodies = platform::ListFilesByExtension(dir_ + "Queue", ".tmp");
  ASSERT_EQ(bodies.size(), 1u);
  std::ifstream body(dir_ + "Queue/" + bodies[0], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("hello\r\n.\r\n"), std::string::npos);
  EXPECT_EQ(text.find("forged"), std::string::npos);
}

// A clean message after a spammy one on the same connection is not marked.
TEST_F(SmtpWithDouble, EachMessageIsScoredOnItsOwn) {
  const std::string spam = "Subject: t\r\n\r\nviagra cialis viagra xanax\r\n.\r\n";
  EXPECT_EQ(Send({"joe@example.com"}, spam).substr(0, 4), "250 ");
  EXPECT_EQ(Send({"joe@example.com"}, kMessage).substr(0, 4), "250 ");
  Line("RCPT TO:<joe@example.com>");
  Line("DATA");
  EXPECT_EQ(Data(kMessage).substr(0, 4), "250 ");  // without a new MAIL
  auto stored = mailbox_double::Messages("joe@example.com");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_NE(stored[0].find("X-Spam-Flag: YES"), std::string::npos);
  EXPECT_EQ(stored[1].find("X-Spam-Flag"), std::string::npos);
  EXPECT_EQ(stored[2].find("X-Spam-Flag"), std::string::npos);
}

// A message whose spam mark cannot be written is not delivered half
// rewritten: the client is asked to try again.
TEST_F(SmtpWithDouble, FailedSpamMarkRewriteIsATemporaryFailure) {
  const std::string spam = "Subject: t\r\n\r\nviagra cialis viagra xanax\r\n.\r\n";
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit original{};
  ::getrlimit(RLIMIT_FSIZE, &original);
  rlimit limit = original;
  limit.rlim_cur = spam.size();  // the message fits; with its mark it does not
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::string reply = Send({"joe@example.com"}, spam);
  ::setrlimit(RLIMIT_FSIZE, &original);
  EXPECT_EQ(reply, "451 Requested action aborted: local error in processing\r\n");
  EXPECT_TRUE(mailbox_double::Messages("joe@example.com").empty());
}

// Delivery notices come from the null reverse-path; they are taken for
// local mailboxes. No MAIL at all, or an address without brackets, is
// still no sender.
TEST_F(SmtpWithDouble, NullSenderMayDeliverNotices) {
  EXPECT_EQ(Send({"joe@example.com"}, kMessage, "").substr(0, 4), "250 ");
  auto stored = mailbox_double::Messages("joe@example.com");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].rfind("Return-Path: <>\r\n", 0), 0u);

  Line("MAIL FROM:joe@example.com");
  Line("RCPT TO:<joe@example.com>");
  EXPECT_EQ(Line("DATA"), "503 Bad sequence of commands: Mail From missing or invalid. \r\n");
  Line("RSET");
  Line("RCPT TO:<joe@example.com>");
  EXPECT_EQ(Line("DATA"), "503 Bad sequence of commands: Mail From missing or invalid. \r\n");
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
