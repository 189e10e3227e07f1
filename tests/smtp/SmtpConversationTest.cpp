// Whole SMTP conversations against the real program on loopback: rows of
// lines to send and replies to expect. 127.0.0.1 is a client the store
// authorises; 127.0.0.2 plays an outside server.
#include <gtest/gtest.h>

#include "tests/support/KestInstance.h"

namespace {

using kesttest::C;
using kesttest::Closed;
using kesttest::Conversation;
using kesttest::Raw;
using kesttest::S;

constexpr const char* kOutside = "127.0.0.2";

// One KestInstance serves every test in this suite. It is created in SetUpTestSuite and deleted in
// TearDownTestSuite, so all rows run against the same store and the same running server.
class SmtpConversation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The host name here is what the exact "220 test.host Ready" row checks. The smtpmaxrcpt value
    // of 1000 is the figure RecipientLimitAllowsTwoMoreThanTheSetting counts against.
    kest = new kesttest::KestInstance({"serverhostname test.host", "allowmailtoall", "smtpmaxrcpt 1000"});
    for (const char* verb : {"domain add example.com", "domain add relay.test",
                             "domain set relay.test relayto 10.9.9.9", "mailbox add joe@example.com pw",
                             "mailbox add ann@example.com pw"}) {
      auto r = kest->Kestctl(verb);
      // In a void static function, ASSERT_EQ returns on failure, so the remaining verbs are
      // skipped. The kestctl output is attached to show why it failed.
      ASSERT_EQ(r.status, 0) << verb << ": " << r.output;
    }
  }
  // The pointer is reset after delete so that no later suite can reach a freed instance.
  static void TearDownTestSuite() {
    delete kest;
    kest = nullptr;
  }
  // Shared by every TEST_F below, which reach the server only through its smtpPort.
  static kesttest::KestInstance* kest;
};
kesttest::KestInstance* SmtpConversation::kest = nullptr;

// The rows are built once in a function-local static, so both row tests walk the same list. Each
// row holds a name, its steps and, in some rows, the client address to connect from. Several 503
// replies about Mail From end in a trailing space, and the rows quote that space exactly. In the
// unrecognised-command row, FOO, the empty line, "BAR x" and BAZ each get a 500, and the NOOP
// between them does not reset the count, so the fourth one closes the connection.
const std::vector<Conversation>& Rows() {
  static const std::vector<Conversation> rows = {
      {"greeting, HELO keeps the first name, QUIT closes",
       {S("220 test.host Ready"), C("HELO client.one"), S("250 *"), C("EHLO client.two"), S("250 *"),
        C("QUIT"), S("221 *"), Closed()}},
      {"command words in any case",
       {S("220 *"), C("hElO Mixed"), S("250 *"), C("nOoP"), S("250 OK"), C("RsEt"), S("250 OK")}},
      {"DATA before RCPT",
       {S("220 *"), C("HELO x"), S("250 *"), C("MAIL FROM:<a@b.c>"), S("250 *"), C("DATA"),
        S("503 Bad sequence of commands: RCPT missing or invalid.")}},
      {"DATA without anything",
       {S("220 *"), C("DATA"), S("503 Bad sequence of commands: Mail From missing or invalid. ")}},
      {"null sender delivers a notice",
       {S("220 *"), C("HELO x"), S("250 *"), C("MAIL FROM:<>"), S("250 Null Sender accepted."),
        C("RCPT TO:<joe@example.com>"), S("250 *"), C("DATA"), S("354 *"), C("Subject: n"), C(""), C("bounce"),
        C("."), S("250 Message received *")}},
      {"sender without angle brackets is no sender",
       {S("220 *"), C("HELO x"), S("250 *"), C("MAIL FROM:joe@foreign.test"), S("250 Null Sender accepted."),
        C("RCPT TO:<joe@example.com>"), S("250 *"), C("DATA"),
        S("503 Bad sequence of commands: Mail From missing or invalid. ")}},
      {"control bytes in a HELO name are refused",
       {S("220 *"), Raw("HELO a\nX-Injected: yes\r\n"), S("501 *"), C("HELO x"), S("250 *"),
        Raw("MAIL FROM:<a\x01@foreign.test>\r\n"), S("501 *")}},
      {"MAIL before HELO or EHLO, RCPT before MAIL",
       {S("220 *"), C("MAIL FROM:<a@foreign.test>"), S("503 Bad sequence of commands: HELO or EHLO missing."),
        C("RCPT TO:<joe@example.com>"), S("503 Bad sequence of commands: Mail From missing or invalid. "),
        C("HELO x"), S("250 *"), C("RCPT TO:<joe@example.com>"),
        S("503 Bad sequence of commands: Mail From missing or invalid. "), C("MAIL FROM:<a@foreign.test>"),
        S("250 *"), C("RCPT TO:<joe@example.com>"), S("250 *"), C("RSET"), S("250 OK"),
        C("RCPT TO:<joe@example.com>"), S("503 *"), C("DATA"),
        S("503 Bad sequence of commands: Mail From missing or invalid. ")},
       kOutside},
      {"hosted sender from an outside address is refused",
       {S("220 *"), C("HELO x"), S("250 *"), C("MAIL FROM:<joe@example.com>"), S("250 *"),
        C("RCPT TO:<ann@example.com>"), S("550 *ann@example.com*")},
       kOutside},
      {"outside client may send to hosted mailboxes only",
       {S("220 *"), C("HELO x"), S("250 *"),
        C("MAIL FROM:<x@foreign.test>"), S("250 *"), C("RCPT TO:<ann@example.com>"), S("250 *"),
        C("RCPT TO:<nobody@example.com>"), S("550 *"), C("RCPT TO:<y@far.test>"), S("501 *"),
        C("RCPT TO:<y@relay.test>"), S("250 *y@relay.test*[Relay]")},
       kOutside},
      {"authorised client relays to any domain",
       {S("220 *"), C("HELO x"), S("250 *"), C("MAIL FROM:<joe@example.com>"), S("250 *"), C("RCPT TO:<y@far.test>"),
        S("250 *y@far.test*"), C("RCPT TO:<nobody@example.com>"), S("550 *")}},
      {"a recipient the queue cannot take is refused with the reason",
       {S("220 *"), C("HELO x"), S("250 *"), C("MAIL FROM:<joe@example.com>"), S("250 *"), C("RCPT TO:<nodomain>"),
        S("553 5.1.3 The recipient address has no domain."), C("RCPT TO:<x@bad..test>"),
        S("553 5.1.3 The recipient's domain is not a name that can be looked up."),
        C("RCPT TO:<" + std::string(247, 'a') + "@far.test>"),
        S("553 5.1.3 The recipient address is longer than 255 characters."),
        C("RCPT TO:<" + std::string(246, 'a') + "@far.test>"), S("250 *")}},
      {"recipient syntax",
       {S("220 *"), C("HELO x"), S("250 *"),
        C("MAIL FROM:<x@foreign.test>"), S("250 *"), C("RCPT TO:joe@example.com"), S("501 *"),
        C("RCPT TO:<>"), S("501 *"), C("RCPT TO:<@hop.test:joe@example.com>"), S("250 *joe@example.com*"),
        C("RCPT TO:<JOE@Example.COM>"), S("250 *")}},
      {"RSET, NOOP, VRFY, EXPN",
       {S("220 *"), C("RSET"), S("250 OK"), C("NOOP x"), S("250 OK"), C("VRFY joe"), S("252 Insecure command"),
        C("EXPN list"), S("252 Insecure command")}},
      {"RSET forgets the envelope",
       {S("220 *"), C("HELO x"), S("250 *"), C("MAIL FROM:<a@foreign.test>"), S("250 *"),
        C("RCPT TO:<joe@example.com>"), S("250 *"), C("RSET"), S("250 OK"), C("DATA"),
        S("503 Bad sequence of commands: Mail From missing or invalid. ")}},
      {"fourth unrecognised command disconnects",
       {S("220 *"), C("FOO"), S("500 *"), C(""), S("500 *"), C("NOOP"), S("250 OK"), C("BAR x"), S("500 *"),
        C("BAZ"), S("500 *"), Closed()}},
      {"two commands in one packet",
       {S("220 *"), Raw("NOOP\r\nNOOP\r\n"), S("250 OK"), S("250 OK")}},
      {"a lone LF does not end a line",
       {S("220 *"), Raw("NOOP\nNOOP\r\n"), S("500 *")}},
      {"mail to every mailbox needs a hosted sender on an authorised client",
       {S("220 *"), C("HELO x"), S("250 *"), C("MAIL FROM:<joe@example.com>"), S("250 *"), C("RCPT TO:<*@example.com>"),
        S("250 **@example.com*")}},
      {"mail to every mailbox from outside is refused",
       {S("220 *"), C("HELO x"), S("250 *"),
        C("MAIL FROM:<x@foreign.test>"), S("250 *"), C("RCPT TO:<*@example.com>"), S("550 *")},
       kOutside},
      {"a message",
       {S("220 *"), C("HELO x"), S("250 *"), C("MAIL FROM:<a@foreign.test>"), S("250 *"),
        C("RCPT TO:<joe@example.com>"), S("250 *"), C("DATA"), S("354 Enter Mail with \".\" to end"),
        C("Subject: hi"), C(""), C("body"), C("."), S("250 Message received * bytes"), C("QUIT"),
        S("221 *")}},
      {"an empty message",
       {S("220 *"), C("HELO x"), S("250 *"), C("MAIL FROM:<a@foreign.test>"), S("250 *"),
        C("RCPT TO:<joe@example.com>"), S("250 *"), C("DATA"), S("354 *"), C("."),
        S("554 Error - The message is empty!"), C("DATA"), S("503 Bad sequence of commands: RCPT missing or invalid.")}},
      {"two messages on one connection, the sender stays",
       {S("220 *"), C("HELO x"), S("250 *"), C("MAIL FROM:<a@foreign.test>"), S("250 *"),
        C("RCPT TO:<joe@example.com>"), S("250 *"), C("DATA"), S("354 *"), C("Subject: 1"), C(""), C("one"),
        C("."), S("250 *"), C("RCPT TO:<ann@example.com>"), S("250 *"), C("DATA"), S("354 *"),
        C("Subject: 2"), C(""), C("two"), C("."), S("250 *")}},
  };
  // In the long-recipient row, 247 'a' plus "@far.test" (9 characters) makes 256 characters, one
  // past the limit, so it is refused with 553. 246 gives exactly 255 and is accepted.
  return rows;
}

// An empty transcript means the row matched. EXPECT rather than ASSERT lets every row run, so one
// failing row does not hide the others.
TEST_F(SmtpConversation, Rows) {
  for (const Conversation& row : Rows()) {
    std::string transcript = kesttest::RunConversation(kest->smtpPort, row);
    EXPECT_TRUE(transcript.empty()) << transcript;
  }
}

// The server must not care how TCP cuts the stream.
TEST_F(SmtpConversation, RowsSplitAtAwkwardOffsets) {
  // Each row is run once for each of the three split values, and the failure message names the
  // split so that a failing cut can be rerun.
  for (size_t split : {1u, 3u, 7u})
    for (const Conversation& row : Rows()) {
      std::string transcript = kesttest::RunConversation(kest->smtpPort, row, split);
      EXPECT_TRUE(transcript.empty()) << "split " << split << "\n" << transcript;
    }
}

// With smtpmaxrcpt 1000, the 1003 RCPT commands are sent in one batch. The first two replies
// answer HELO and MAIL. RCPTs 1 through 1002 must get 250, and only the 1003rd gets 552, so the
// limit admits the setting plus two.
TEST_F(SmtpConversation, RecipientLimitAllowsTwoMoreThanTheSetting) {
  kesttest::LineClient client(kest->smtpPort);
  ASSERT_EQ(client.ReadLine().substr(0, 3), "220");
  std::string commands = "HELO x\r\nMAIL FROM:<a@foreign.test>\r\n";
  // All the commands go out in a single Send, so the server must answer pipelined commands in
  // order. Each reply is then read in sequence.
  for (int i = 0; i < 1003; ++i) commands += "RCPT TO:<joe@example.com>\r\n";
  client.Send(commands);
  EXPECT_EQ(client.ReadLine().substr(0, 3), "250");
  EXPECT_EQ(client.ReadLine().substr(0, 3), "250");
  // ASSERT stops at the first bad reply instead of reporting up to a thousand follow-on failures.
  // The message names which RCPT broke.
  for (int i = 1; i <= 1002; ++i) ASSERT_EQ(client.ReadLine().substr(0, 4), "250 ") << "RCPT " << i;
  EXPECT_EQ(client.ReadLine(), "552 Too many RCPTS");
}

// The inner scope closes the first client before the second connects. The first client shows that
// a 65000-byte line is still read as one unknown command and the connection lives on. The second
// sends 80000 bytes with no line end at all.
TEST_F(SmtpConversation, OverLongLineEndsTheConnection) {
  // A line right at the bound is still a line.
  {
    kesttest::LineClient client(kest->smtpPort);
    client.ReadLine();
    // The NOOP in the same send must still be answered after the long line's 500, which proves the
    // server kept its place in the stream.
    client.Send(std::string(65000, 'x') + "\r\nNOOP\r\n");
    EXPECT_EQ(client.ReadLine().substr(0, 4), "500 ");
    EXPECT_EQ(client.ReadLine(), "250 OK");
  }
  kesttest::LineClient client(kest->smtpPort);
  client.ReadLine();
  // With no CRLF anywhere, the server can never finish a line, so only its length bound ends the
  // read.
  client.Send(std::string(80000, 'x'));
  EXPECT_EQ(client.ReadLine(), "500 This message is too long");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(kest->WaitForLog("Disconnected: Message too long."));
}

// This test uses its own instance, so the idle setting does not reach the shared suite. The client
// stays silent after the greeting and gets up to 20 seconds to see the close.
TEST(SmtpIdle, QuietClientIsDisconnected) {
  kesttest::KestInstance kest({"tcpidletime 1500"});
  kesttest::LineClient quiet(kest.smtpPort);
  EXPECT_EQ(quiet.ReadLine().substr(0, 4), "220 ");
  EXPECT_TRUE(quiet.WaitClosed(std::chrono::seconds(20)));
  EXPECT_TRUE(kest.WaitForLog("Idle time expired... Disconnecting"));
}

// The instance is built with start set to false so that its config can be changed before Start.
TEST(SmtpListen, FailedListenEntryIsLoggedAndOthersServe) {
  // The second entry names the port the first one already holds.
  kesttest::KestInstance kest({}, {}, /*start=*/false);
  // The new listen entry is appended with a CRLF ending, after whatever the instance wrote to
  // kest.cfg.
  kesttest::WriteFile(kest.Dir() + "kest.cfg", kesttest::ReadFile(kest.Dir() + "kest.cfg") + "listen smtp 127.0.0.1:" +
                                                   std::to_string(kest.smtpPort) + "\r\n");
  kest.Start();
  // Both log lines must appear: the bind failure for the duplicate entry, then the attach of the
  // first entry, which the client below still reaches.
  EXPECT_TRUE(kest.WaitForLog("SMTP Error binding socket on 127.0.0.1Address in use.(10048)"));
  EXPECT_TRUE(kest.WaitForLog("SMTP Server attached to 127.0.0.1"));
  kesttest::LineClient client(kest.smtpPort);
  EXPECT_EQ(client.ReadLine().substr(0, 4), "220 ");
}

}  // namespace
