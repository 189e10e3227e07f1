// What happens to accepted messages: what the mailbox and the queue hold
// afterwards, spam marks, the sender's copy, size limits and faults.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <thread>

#include "tests/support/KestInstance.h"

namespace {

// When passed as Send's client argument, this address is the one that appears in the Received
// header regex of the dot test.
constexpr const char* kOutside = "127.0.0.2";

// One shared instance serves the whole suite, and messages pile up across tests. Each test
// therefore counts a mailbox before sending and compares against that count, or looks only at the
// last stored message.
class SmtpDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The size limits set the numbers the tests lean on. OutboundSizeLimit sends a 25000-byte body
    // against the 20000 outbound setting. InboundSizeLimit sends 4000 lines of 80 bytes, about
    // 320000 bytes, against the 200000 inbound setting. TMPDIR=/tmp is the directory MooFiles
    // lists.
    kest = new kesttest::KestInstance({"serverhostname test.host", "maximumoutboundmessagesize 20000",
                                       "maximuminboundmessagesize 200000", "allowmailtoall"},
                                      {{"TMPDIR", "/tmp"}});
    // example.com copies to copies.test, where joe.sent receives the sender copies. other.test
    // with zed shows that the star recipient leaves another domain untouched.
    for (const char* verb :
         {"domain add example.com", "domain add copies.test", "domain set example.com copyto copies.test",
          "domain add other.test", "mailbox add joe@example.com pw", "mailbox add ann@example.com pw",
          "mailbox add bob@example.com pw", "mailbox add joe.sent@copies.test pw",
          "mailbox add zed@other.test pw"}) {
      auto r = kest->Kestctl(verb);
      ASSERT_EQ(r.status, 0) << verb << ": " << r.output;
    }
  }
  static void TearDownTestSuite() {
    delete kest;
    kest = nullptr;
  }

  // Sends one message; returns the reply to the end of the data.
  static std::string Send(const std::string& from, const std::vector<std::string>& to, const std::string& data,
                          const std::string& client = "127.0.0.1") {
    // The replies to the greeting, HELO and MAIL are read but not checked. Only the RCPT and DATA
    // replies decide whether the message goes out.
    kesttest::LineClient c(kest->smtpPort, client);
    c.ReadLine();
    c.Send("HELO tester\r\n");
    c.ReadLine();
    c.Send("MAIL FROM:<" + from + ">\r\n");
    c.ReadLine();
    for (const std::string& r : to) {
      c.Send("RCPT TO:<" + r + ">\r\n");
      std::string reply = c.ReadLine();
      // It stops at the first refused RCPT without sending DATA. The "RCPT refused:" prefix makes
      // a caller's check against "250 " fail with the reply shown.
      if (reply.substr(0, 3) != "250") return "RCPT refused: " + reply;
    }
    c.Send("DATA\r\n");
    std::string go = c.ReadLine();
    if (go.substr(0, 3) != "354") return "DATA refused: " + go;
    // The data goes out exactly as given. Callers supply their own dot-stuffing and the closing
    // ".\r\n", and the final reply gets up to 30 seconds.
    c.Send(data);
    return c.ReadLine(std::chrono::seconds(30));
  }

  // This counts the messages now stored for one mailbox.
  static size_t Count(const std::string& domain, const std::string& user) {
    return kest->StoredMessages(domain, user).size();
  }

  static kesttest::KestInstance* kest;
};
kesttest::KestInstance* SmtpDelivery::kest = nullptr;

// The data carries stuffed lines ("..leading dot" and ".."). The stored copy must show them with
// one dot removed and must end at "end\r\n" without the terminator. "helo=tester" comes from
// Send's fixed HELO.
TEST_F(SmtpDelivery, StoredWithReturnPathAndReceivedAndDotsRestored) {
  size_t before = Count("example.com", "ann");
  std::string data = "Subject: dots\r\n\r\nline one\r\n..leading dot\r\n..\r\nend\r\n.\r\n";
  std::string reply = Send("sender@foreign.test", {"ann@example.com"}, data, kOutside);
  // The byte count in the reply covers the wire form, stuffed dots and ".\r\n" included, so it
  // equals data.size().
  EXPECT_EQ(reply, "250 Message received " + std::to_string(data.size()) + " bytes");
  auto stored = kest->StoredMessages("example.com", "ann");
  ASSERT_EQ(stored.size(), before + 1);
  std::regex form(
      "Return-Path: <sender@foreign\\.test>\r\n"
      "Received: from 127\\.0\\.0\\.2 \\(\\[127\\.0\\.0\\.2\\] helo=tester\\)\r\n"
      "\tby test\\.host \\(Kest Mail Server\\) with SMTP\r\n"
      "\tid [0-9A-F]{12}-\\d+\r\n"
      "\tfor ann@example\\.com; \\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d -0000\r\n"
      "Subject: dots\r\n\r\nline one\r\n\\.leading dot\r\n\\.\r\nend\r\n");
  EXPECT_TRUE(std::regex_match(stored.back(), form)) << stored.back();
}

TEST_F(SmtpDelivery, SpamMarks) {
  struct Case {
    const char* body;
    bool marked;
  } cases[] = {
      {"buy viagra now. cheap cialis. and a penis.", true},  // 3 points
      {"buy viagra now. nothing else", false},               // exactly 1 is not above 1
  };
  for (const Case& c : cases) {
    std::string data = std::string("Subject: offer\r\nFrom: x@foreign.test\r\n\r\n") + c.body + "\r\n.\r\n";
    ASSERT_EQ(Send("x@foreign.test", {"bob@example.com"}, data, kOutside).substr(0, 4), "250 ");
    std::string stored = kest->StoredMessages("example.com", "bob").back();
    size_t blank = stored.find("\r\n\r\n");
    // Cutting at blank + 2 keeps the last header line's CRLF. That lets the search match the spam
    // lines added after From:, ending in "X-Spam-Flag: YES\r\n".
    std::string header = stored.substr(0, blank + 2);
    if (c.marked) {
      EXPECT_NE(header.find("From: x@foreign.test\r\nX-Spam-Score: 3\r\nX-Spam-Flag: YES\r\n"), std::string::npos)
          << stored;
    } else {
      EXPECT_EQ(stored.find("X-Spam"), std::string::npos) << stored;
    }
  }
  // A message that already carries a score is not marked again.
  std::string data = "X-Spam-Score: 0\r\n\r\nviagra. cialis. viagra.\r\n.\r\n";
  ASSERT_EQ(Send("x@foreign.test", {"bob@example.com"}, data, kOutside).substr(0, 4), "250 ");
  EXPECT_EQ(kest->StoredMessages("example.com", "bob").back().find("X-Spam-Flag"), std::string::npos);
}

// The 120 filler lines run 54 to 56 bytes each: 10 × 54 + 90 × 55 + 20 × 56 = 6610 header bytes.
// The whole header must be stored unchanged, with the two spam lines placed just before the blank
// line.
TEST_F(SmtpDelivery, LongHeaderLosesNothingWhenMarked) {
  std::string header;
  for (int i = 0; i < 120; ++i) header += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'h') + "\r\n";
  std::string body = "viagra. cialis. now.\r\nend\r\n";
  ASSERT_EQ(Send("x@foreign.test", {"bob@example.com"}, header + "\r\n" + body + ".\r\n", kOutside).substr(0, 4),
            "250 ");
  std::string stored = kest->StoredMessages("example.com", "bob").back();
  EXPECT_NE(stored.find(header + "X-Spam-Score: 2\r\nX-Spam-Flag: YES\r\n\r\n" + body), std::string::npos);
}

// joe sends from the default client to ann and bob. Because example.com has copyto, joe.sent gains
// one copy per recipient, two in all, stored in RCPT order, so the last one names bob.
TEST_F(SmtpDelivery, SenderCopyPerRecipient) {
  size_t copies = Count("copies.test", "joe.sent");
  std::string data = "Subject: copy\r\n\r\nhello\r\n.\r\n";
  ASSERT_EQ(Send("joe@example.com", {"ann@example.com", "bob@example.com"}, data).substr(0, 4), "250 ");
  auto stored = kest->StoredMessages("copies.test", "joe.sent");
  ASSERT_EQ(stored.size(), copies + 2);
  EXPECT_EQ(stored.back().rfind("Received: from 127.0.0.1", 0), 0u) << stored.back();  // no Return-Path
  EXPECT_NE(stored[stored.size() - 2].find("for ann@example.com"), std::string::npos);
  EXPECT_NE(stored.back().find("for bob@example.com"), std::string::npos);
  EXPECT_TRUE(kest->WaitForLog("Copying this message to joe.sent@copies.test"));
}

// The star recipient names other.test, yet the example.com mailboxes receive it and zed does not.
// The Received "for" clause keeps the literal *@other.test.
TEST_F(SmtpDelivery, StarRecipientReachesEveryMailboxOfTheSendersDomain) {
  size_t joe = Count("example.com", "joe"), ann = Count("example.com", "ann"), zed = Count("other.test", "zed");
  ASSERT_EQ(Send("joe@example.com", {"*@other.test"}, "Subject: all\r\n\r\nto everyone\r\n.\r\n").substr(0, 4),
            "250 ");
  EXPECT_EQ(Count("example.com", "joe"), joe + 1);  // the sender's domain, whatever follows the "*"
  EXPECT_EQ(Count("example.com", "ann"), ann + 1);
  EXPECT_EQ(Count("other.test", "zed"), zed);
  EXPECT_NE(kest->StoredMessages("example.com", "ann").back().find("\tfor *@other.test; "), std::string::npos);
}

// Each queue index record is 1041 bytes: two doubles at offsets 0 and 8, then four fields of one
// length byte plus 255 bytes each, at 16, 272, 528 and 784, then the retry count at 1040. That
// gives 16 + 4 × 256 + 1 = 1041.
TEST_F(SmtpDelivery, RemoteRecipientsBecomeQueueEntries) {
  auto before = kest->QueueFiles(".tmi").size();
  std::string data = "Subject: out\r\n\r\n..dotted\r\n.\r\n";
  ASSERT_EQ(Send("joe@example.com", {"a@far.test", "b@far.test"}, data).substr(0, 4), "250 ");
  auto index = kest->QueueFiles(".tmi");
  ASSERT_EQ(index.size(), before + 2);
  int found = 0;
  for (const std::string& name : index) {
    std::string record = kesttest::ReadFile(kest->Dir() + "Queue/" + name);
    ASSERT_EQ(record.size(), 1041u);
    // The length byte is read as unsigned so that lengths from 128 to 255 are not taken as
    // negative.
    std::string destination = record.substr(17, static_cast<uint8_t>(record[16]));
    if (destination != "a@far.test" && destination != "b@far.test") continue;
    ++found;
    EXPECT_EQ(record.substr(272, 16), std::string("\x0fjoe@example.com", 16));
    EXPECT_EQ(record[528], 0);   // no manual route
    EXPECT_EQ(record[784], 0);   // no error yet
    EXPECT_EQ(record[1040], 0);  // no retries
    double dateSent, nextRetry;  // little-endian doubles, due at once
    std::memcpy(&dateSent, record.data(), 8);
    std::memcpy(&nextRetry, record.data() + 8, 8);
    EXPECT_GT(dateSent, 40000.0);
    // Due at once; the queue thread may already have begun its attempt,
    // which holds the entry for 0.05 day while it runs.
    if (nextRetry - dateSent > 1e-4) {
      EXPECT_NEAR(nextRetry - dateSent, 0.05, 1e-3);
      EXPECT_TRUE(kest->WaitForLog("Attempting to deliver mail to " + destination));
    } else {
      EXPECT_NEAR(nextRetry, dateSent, 1e-4);
    }
    // The body file shares the index name with its last letter swapped, so Que0.tmi pairs with
    // Que0.tmp.
    std::string body = kesttest::ReadFile(kest->Dir() + "Queue/" + name.substr(0, name.size() - 1) + "p");
    EXPECT_EQ(body.rfind("Return-Path: <joe@example.com>\r\nReceived: from 127.0.0.1", 0), 0u);
    EXPECT_NE(body.find("\tfor " + destination + "; "), std::string::npos);
    // Unlike the mailbox copy in the dot test, the queued body keeps "..dotted" stuffed and keeps
    // the terminator.
    EXPECT_EQ(body.substr(body.size() - data.size()), data);  // wire form, terminator included
  }
  EXPECT_EQ(found, 2);
}

// The same 25000-byte message is refused with 552 when sent to two local recipients and nothing is
// stored, but it is stored when sent to joe alone.
TEST_F(SmtpDelivery, OutboundSizeLimit) {
  std::string data = "Subject: big\r\n\r\n" + std::string(25000, 'b') + "\r\n.\r\n";
  size_t before = Count("example.com", "joe");
  EXPECT_EQ(Send("x@foreign.test", {"joe@example.com", "ann@example.com"}, data), "552 Message too big");
  EXPECT_EQ(Count("example.com", "joe"), before);
  EXPECT_EQ(Send("x@foreign.test", {"joe@example.com"}, data).substr(0, 4), "250 ");
  EXPECT_EQ(Count("example.com", "joe"), before + 1);
}

// The data is 17 + 4000 × 80 + 3 = 320020 bytes, over the 200000 inbound limit. The 552 reply
// comes only after the server has read up to the terminator, and nothing is stored.
TEST_F(SmtpDelivery, InboundSizeLimitReadsToTheEndAndRefuses) {
  size_t before = Count("example.com", "joe");
  std::string data = "Subject: huge\r\n\r\n";
  for (int i = 0; i < 4000; ++i) data += std::string(78, 'z') + "\r\n";
  data += ".\r\n";
  EXPECT_EQ(Send("x@foreign.test", {"joe@example.com"}, data), "552 Message too big");
  EXPECT_EQ(Count("example.com", "joe"), before);
}

TEST_F(SmtpDelivery, CommandsAfterTheTerminatorInTheSamePacketAreNotRun) {
  kesttest::LineClient c(kest->smtpPort);
  c.ReadLine();
  c.Send("HELO x\r\nMAIL FROM:<x@foreign.test>\r\nRCPT TO:<ann@example.com>\r\nDATA\r\n");
  for (int i = 0; i < 3; ++i) c.ReadLine();
  EXPECT_EQ(c.ReadLine().substr(0, 4), "354 ");
  c.Send("Subject: p\r\n\r\nbody\r\n.\r\nNOOP\r\n");
  // This 250 is the reply to the message itself.
  EXPECT_EQ(c.ReadLine().substr(0, 4), "250 ");
  c.Send("NOOP\r\n");
  EXPECT_EQ(c.ReadLine(), "250 OK");  // the one sent on its own
}

// This lists the /tmp entries whose names start with "Moo". "|| true" keeps the shell status zero
// when grep finds none.
std::vector<std::string> MooFiles() {
  auto r = kesttest::RunCommand("ls /tmp | grep '^Moo' || true");
  std::vector<std::string> names;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.push_back(line);
  return names;
}

// The four reads take the HELO, MAIL, RCPT and DATA replies. Half a message is then sent, and
// leaving the scope drops the connection. Afterwards, every Moo file in /tmp must be one that
// existed before.
TEST_F(SmtpDelivery, DisconnectInTheMiddleOfDataLeavesNothing) {
  size_t before = Count("example.com", "ann");
  auto mooBefore = MooFiles();
  {
    kesttest::LineClient c(kest->smtpPort);
    c.ReadLine();
    c.Send("HELO x\r\nMAIL FROM:<x@foreign.test>\r\nRCPT TO:<ann@example.com>\r\nDATA\r\n");
    for (int i = 0; i < 4; ++i) c.ReadLine();
    c.Send("Subject: cut\r\n\r\nhalf a message\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(kest->WaitForLog("Disconnected"));
  // The extra wait gives the server time to remove files after it logs the disconnect.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Count("example.com", "ann"), before);
  auto mooAfter = MooFiles();
  for (const std::string& name : mooAfter)
    EXPECT_NE(std::find(mooBefore.begin(), mooBefore.end(), name), mooBefore.end()) << "left behind: " << name;
}

// pgrep -P prints the children of the given process. atoi takes the first number and yields 0 when
// there is none, which the caller's ASSERT_GT catches.
int ChildPid(int parentPid) {
  auto r = kesttest::RunCommand("pgrep -P " + std::to_string(parentPid));
  return std::atoi(r.output.c_str());
}

// This test uses its own instance so that killing a process cannot disturb the shared suite. One
// local and one remote recipient get a single message. After the 250, the child is killed. The joe
// mailbox copy and one queue pair (.tmi index and .tmp body) must both survive, after the "Child
// process initialized." line is seen again.
TEST(SmtpFaults, KilledChildAfterTheReplyLosesNothing) {
  kesttest::KestInstance kest;
  ASSERT_EQ(kest.Kestctl("domain add example.com").status, 0);
  ASSERT_EQ(kest.Kestctl("mailbox add joe@example.com pw").status, 0);
  kesttest::LineClient c(kest.smtpPort);
  c.ReadLine();
  c.Send("HELO x\r\nMAIL FROM:<x@foreign.test>\r\nRCPT TO:<joe@example.com>\r\nRCPT TO:<far@away.test>\r\nDATA\r\n");
  for (int i = 0; i < 4; ++i) c.ReadLine();
  ASSERT_EQ(c.ReadLine().substr(0, 4), "354 ");
  c.Send("Subject: keep\r\n\r\nkeep me\r\n.\r\n");
  ASSERT_EQ(c.ReadLine().substr(0, 4), "250 ");
  int child = ChildPid(kest.ParentPid());
  ASSERT_GT(child, 0);
  kill(child, SIGKILL);
  EXPECT_TRUE(kest.WaitForLog("Child process initialized.", std::chrono::seconds(30), 2));
  auto stored = kest.StoredMessages("example.com", "joe");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].find("keep me"), std::string::npos);
  ASSERT_EQ(kest.QueueFiles(".tmi").size(), 1u);
  ASSERT_EQ(kest.QueueFiles(".tmp").size(), 1u);
}

}  // namespace
