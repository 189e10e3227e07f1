// POP3 conversations with the real program on loopback: the command table in
// both states as rows of lines sent and replies expected, message bytes that
// must reach the client exactly, the input bound, the mailbox lock, and what
// a session leaves in the mailbox when it ends with and without QUIT.
// Messages reach the mailboxes through the program's own SMTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/KestInstance.h"

namespace {

using namespace std::chrono_literals;
using kesttest::C;
using kesttest::Closed;
using kesttest::Conversation;
using kesttest::Raw;
using kesttest::S;

// Every mailbox the tests create lives in kDomain and shares kPassword.
constexpr const char* kDomain = "example.org";
constexpr const char* kPassword = "secret";
constexpr const char* kGreeting = "+OK POP3 Kest Mail Server Ready";

std::string Address(const std::string& user) { return user + "@" + kDomain; }

// SMTP form of a plain message: dot-stuffed and ended by the line ".".
std::string SmtpData(const std::string& plain) {
  // Each line, the last possibly without CR LF, gets one extra dot when it starts with a dot; for
  // example x CR LF .y CR LF becomes x CR LF ..y CR LF followed by the closing line.
  std::string data;
  size_t at = 0;
  while (at < plain.size()) {
    size_t end = plain.find("\r\n", at);
    end = end == std::string::npos ? plain.size() : end + 2;
    if (plain[at] == '.') data += '.';
    data.append(plain, at, end - at);
    at = end;
  }
  return data + ".\r\n";
}

// The plain message of a POP3 multi-line response's body (everything after
// the first line, up to and without the closing line).
std::string Unstuff(const std::string& wire) {
  // Drops one leading dot from each line, so ..y becomes .y and a lone .. becomes a lone dot,
  // undoing the stuffing of the wire form.
  std::string plain;
  size_t at = 0;
  while (at < wire.size()) {
    size_t end = wire.find("\r\n", at);
    end = end == std::string::npos ? wire.size() : end + 2;
    if (wire[at] == '.') ++at;
    plain.append(wire, at, end - at);
    at = end;
  }
  return plain;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  // The search restarts one byte after each hit, so overlapping occurrences count: aa occurs twice
  // in aaa.
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// One program instance serves the whole suite and keeps its mailboxes between tests, so each test
// uses its own mailbox, and a conversation that is run more than once must leave its mailbox as it
// found it.
class Pop3Conversation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only serverhostname is set, so CAPA and TOP stay unsupported throughout this suite, as the
    // rows below expect.
    kest = new kesttest::KestInstance({"serverhostname pop.test"});
    Kestctl("domain add " + std::string(kDomain));
    for (const char* user : {"table", "one", "empty", "dots", "big", "pipe", "lock", "dele", "drop", "range", "lockwait", "noops"})
      Kestctl("mailbox add " + Address(user) + " " + kPassword);
    // table gets three messages and one gets one; the other mailboxes receive theirs inside the
    // tests that read them.
    for (int i = 1; i <= 3; ++i) Deliver("table", "Subject: table " + std::to_string(i) + "\r\n\r\nbody\r\n");
    Deliver("one", "Subject: only one\r\n\r\nbody\r\n");
  }
  static void TearDownTestSuite() {
    delete kest;
    kest = nullptr;
  }

  static void Kestctl(const std::string& arguments) {
    auto r = kest->Kestctl(arguments);
    ASSERT_EQ(r.status, 0) << arguments << ": " << r.output;
  }

  // Plays one SMTP session against the program's own SMTP port; the first step sends nothing and
  // only reads the greeting, and each reply is checked by its three-digit code. The 60 s read
  // leaves time for a large DATA.
  static void Deliver(const std::string& user, const std::string& plain) {
    kesttest::LineClient c(kest->smtpPort);
    std::vector<std::pair<std::string, std::string>> steps = {
        {"", "220"}, {"HELO tester\r\n", "250"}, {"MAIL FROM:<sender@example.net>\r\n", "250"},
        {"RCPT TO:<" + Address(user) + ">\r\n", "250"}, {"DATA\r\n", "354"}, {SmtpData(plain), "250"},
        {"QUIT\r\n", "221"}};
    for (const auto& [send, want] : steps) {
      if (!send.empty()) c.Send(send);
      std::string reply = c.ReadLine(60s);
      ASSERT_EQ(reply.substr(0, 3), want) << "SMTP: " << send.substr(0, 80) << " -> " << reply;
    }
  }

  // The rows of a successful login, starting with the greeting.
  static std::vector<kesttest::Step> Login(const std::string& user) {
    return {S(kGreeting), C("USER " + Address(user)), S("+OK User name accepted."), C("PASS " + std::string(kPassword)),
            S("+OK pass accepted")};
  }

  // A conversation that logs in as user and then runs rows.
  static Conversation LoggedIn(const std::string& name, const std::string& user, std::vector<kesttest::Step> rows) {
    Conversation conversation{name, Login(user)};
    conversation.steps.insert(conversation.steps.end(), rows.begin(), rows.end());
    return conversation;
  }

  // A logged-in client for tests that read message bytes.
  static std::unique_ptr<kesttest::LineClient> Session(const std::string& user) {
    auto c = std::make_unique<kesttest::LineClient>(kest->pop3Port);
    EXPECT_EQ(c->ReadLine(), kGreeting);
    // USER and PASS go out in one send, so the server must take two lines from one read.
    c->Send("USER " + Address(user) + "\r\nPASS " + kPassword + "\r\n");
    EXPECT_EQ(c->ReadLine(), "+OK User name accepted.");
    EXPECT_EQ(c->ReadLine(), "+OK pass accepted");
    return c;
  }

  // RETR n: the octet count from the first line and the body up to the
  // closing line (not included).
  static std::string Retrieve(kesttest::LineClient& c, int n, size_t& octets) {
    // For the three-byte wire form a CR LF, octets is 8 and the bytes after the first line are a
    // CR LF . CR LF, six of them, which is octets minus 2; dropping the last three leaves the wire
    // form.
    c.Send("RETR " + std::to_string(n) + "\r\n");
    std::string first = c.ReadLine();
    EXPECT_EQ(first.substr(0, 4), "+OK ") << first;
    octets = std::strtoul(first.c_str() + 4, nullptr, 10);
    // The text from the space after the count on must be exactly " octets".
    EXPECT_EQ(first.substr(first.find(' ', 4)), " octets");
    // The count is the wire form plus the five bytes of CR LF "." CR LF,
    // whose CR LF ends the message's last line.
    std::string body = c.ReadBytes(octets - 2, 120s);
    // The last five bytes overlap the message's own final CR LF; min keeps substr in range after a
    // short read.
    EXPECT_EQ(body.substr(body.size() - std::min<size_t>(body.size(), 5)), "\r\n.\r\n");
    return body.substr(0, body.size() - 3);
  }

  static size_t ListedSize(kesttest::LineClient& c, int n) {
    c.Send("LIST " + std::to_string(n) + "\r\n");
    std::string line = c.ReadLine();
    // The line must start with +OK, the number asked for and a space; the size is taken from the
    // last field.
    EXPECT_EQ(line.substr(0, 4 + std::to_string(n).size() + 1), "+OK " + std::to_string(n) + " ");
    return std::strtoul(line.c_str() + line.rfind(' ') + 1, nullptr, 10);
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite.
  static kesttest::KestInstance* kest;
};
kesttest::KestInstance* Pop3Conversation::kest = nullptr;

// Without extensions TOP is refused as unsupported even before login, where the other commands
// answer Not logged in; only STAT's refusal ends with a period.
TEST_F(Pop3Conversation, CommandTable) {
  const std::string table = Address("table");
  // The logged-in rows mark message 2 and then RSET, so the table mailbox still holds three
  // messages when this conversation runs again.
  const Conversation conversations[] = {
      {"before login",
       {S(kGreeting), C("STAT"), S("-ERR Not logged in."), C("LIST"), S("-ERR Not logged in"), C("LIST 1"),
        S("-ERR Not logged in"), C("RETR 1"), S("-ERR Not logged in"), C("DELE 1"), S("-ERR Not logged in"),
        C("NOOP"), S("-ERR Not logged in"), C("RSET"), S("-ERR Not logged in"), C("UIDL"),
        S("-ERR Not logged in"), C("TOP 1 0"), S("-ERR Command not supported."), C("QUIT"), S("+OK"), Closed()}},
      {"PASS before USER opens no mailbox",
       {S(kGreeting), C("PASS secret"), S("-ERR Bad user name or password"), C("USER " + table),
        S("+OK User name accepted."), C("PASS wrong"), S("-ERR Bad user name or password"), C("STAT"),
        S("-ERR Not logged in."), C("USER " + table), S("+OK User name accepted."), C("PASS secret"),
        S("+OK pass accepted"), C("QUIT"), S("+OK"), Closed()}},
      LoggedIn("after login", "table",
               {C("STAT"), S("+OK 3 *"), C("LIST"), S("+OK 3 messages"), S("1 *"), S("2 *"), S("3 *"), S("."),
                C("LIST 3"), S("+OK 3 *"), C("LIST 4"), S("-ERR No such message"),
                C("UIDL"), S("+OK 3 messages"), S("1 *"), S("2 *"), S("3 *"), S("."), C("UIDL 2"), S("+OK 2 *"),
                C("UIDL 9"), S("-ERR No such message"), C("RETR 4"), S("-ERR No such message"), C("RETR x"),
                S("-ERR No such message"), C("DELE 2"), S("+OK"), C("RSET"), S("+OK"), C("NOOP"), S("+OK"),
                C("USER " + table), S("-ERR Already Logged in."), C("PASS secret"), S("-ERR Already logged in."),
                C("DELE 9"), S("-ERR No such message"), C("APOP x y"), S("-ERR Command not supported."),
                C("STAT"), S("+OK 3 *"), C("QUIT"), S("+OK"), Closed()}),
      LoggedIn("command words in any case", "table",
               {C("sTaT"), S("+OK 3 *"), C("noop"), S("+OK"), C("Quit"), S("+OK"), Closed()}),
      LoggedIn("UIDL and LIST without a number list even a single message", "one",
               {C("UIDL"), S("+OK 1 messages"), S("1 *"), S("."), C("LIST"), S("+OK 1 messages"), S("1 *"),
                S("."), C("UIDL 1"), S("+OK 1 *"), C("NOOP"), S("+OK"), C("QUIT"), S("+OK")}),
      LoggedIn("empty mailbox", "empty",
               {C("STAT"), S("+OK 0 0"), C("LIST"), S("+OK 0 messages"), S("."), C("UIDL"), S("+OK 0 messages"),
                S("."), C("RETR 1"), S("-ERR No such message"), C("QUIT"), S("+OK")}),
  };
  // Each conversation runs three times, once whole and once for each split value, so the state it
  // leaves must allow a rerun.
  for (const Conversation& conversation : conversations) {
    EXPECT_EQ(kesttest::RunConversation(kest->pop3Port, conversation), "");
    // TCP may cut the stream anywhere.
    for (size_t split : {1, 3})
      EXPECT_EQ(kesttest::RunConversation(kest->pop3Port, conversation, split), "") << "split " << split;
  }
}

TEST_F(Pop3Conversation, UnsupportedCommandDropsTheRestOfItsChunk) {
  // CAPA and NOOP arrive in one chunk; only CAPA is answered and the NOOP is dropped, so the next
  // reply the client sees belongs to STAT.
  EXPECT_EQ(kesttest::RunConversation(kest->pop3Port,
                                      LoggedIn("unsupported", "table",
                                               {Raw("CAPA\r\nNOOP\r\n"), S("-ERR Command not supported."),
                                                C("STAT"), S("+OK 3 *"), C("QUIT"), S("+OK")})),
            "");
}

TEST_F(Pop3Conversation, InputWithoutLineEndIsBounded) {
  // With noop the lines are 65536 and 65537 characters before CR LF: the first is still read as a
  // command, the second is refused and the connection closed, as are 65539 bytes with no line end
  // at all.
  const std::string noop = "NOOP ";
  const Conversation conversations[] = {
      {"longest line", {S(kGreeting), C(noop + std::string(65536 - noop.size(), 'x')), S("-ERR Not logged in"),
                        C("QUIT"), S("+OK")}},
      {"one byte more", {S(kGreeting), C(noop + std::string(65537 - noop.size(), 'x')),
                         S("-ERR Line too long"), Closed()}},
      {"no line end", {S(kGreeting), Raw(std::string(65539, 'x')), S("-ERR Line too long"), Closed()}},
  };
  for (const Conversation& conversation : conversations)
    EXPECT_EQ(kesttest::RunConversation(kest->pop3Port, conversation), "");
  // The log must show the disconnects of the two refused conversations above.
  EXPECT_TRUE(kest->WaitForLog("Disconnected: Line too long.", 10s, 2));
}

TEST_F(Pop3Conversation, DotLinesReachTheClientAsSent) {
  // The lone dots, the leading dot and the doubled dot all need stuffing on the way in and
  // unstuffing on the way out.
  const std::string plain = "Subject: dots\r\n\r\nbefore\r\n.\r\n.leading dot\r\n..two dots\r\n.\r\nafter\r\n";
  Deliver("dots", plain);
  // The stored message holds headers added at delivery ahead of plain, so plain is compared with
  // its end.
  auto stored = kest->StoredMessages(kDomain, "dots");
  ASSERT_EQ(stored.size(), 1u);
  auto c = Session("dots");
  size_t listed = ListedSize(*c, 1);
  size_t octets = 0;
  std::string wire = Retrieve(*c, 1, octets);
  // octets is the received wire form plus 5, as the trace in Retrieve shows.
  EXPECT_EQ(octets, wire.size() + 5);
  EXPECT_EQ(Unstuff(wire), stored[0]);
  EXPECT_EQ(listed, stored[0].size()) << "LIST counts no stuffing dots";
  EXPECT_EQ(stored[0].substr(stored[0].size() - plain.size()), plain);
}

TEST_F(Pop3Conversation, TwentyMillionByteMessageArrivesWhole) {
  std::string plain = "Subject: big\r\n\r\n";
  std::string line(98, 'b');
  while (plain.size() < 20000000) plain += line + "\r\n";
  // Cutting to 20000000 minus 2 and adding CR LF makes the message exactly 20,000,000 bytes ending
  // in a line end; the cut may shorten the last line.
  plain.resize(20000000 - 2);
  plain += "\r\n";
  Deliver("big", plain);
  auto stored = kest->StoredMessages(kDomain, "big");
  ASSERT_EQ(stored.size(), 1u);
  auto c = Session("big");
  size_t listed = ListedSize(*c, 1);
  size_t octets = 0;
  std::string wire = Retrieve(*c, 1, octets);
  EXPECT_EQ(listed, stored[0].size());
  ASSERT_EQ(wire.size(), stored[0].size());
  // EXPECT_TRUE with == keeps a failure from printing two 20 MB strings.
  EXPECT_TRUE(wire == stored[0]) << "no line starts with a dot, so the wire form is the stored message";
  EXPECT_EQ(wire.substr(wire.size() - plain.size()), plain);
}

// Resident memory of the child process, in kB.
long ChildResidentKb(int parentPid) {
  // The parent's main thread lists its children as text; atoi takes the first process id and stops
  // at the space, and VmRSS in that child's status gives the resident size in kB, or -1 when the
  // line is missing.
  std::string children =
      kesttest::ReadFile("/proc/" + std::to_string(parentPid) + "/task/" + std::to_string(parentPid) + "/children");
  std::string status = kesttest::ReadFile("/proc/" + std::to_string(std::atoi(children.c_str())) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A client that sends commands without reading the replies gets them one
// after the other as it reads; the server holds one reply at a time.
TEST_F(Pop3Conversation, PipelinedCommandsWaitForPendingOutput) {
  std::string plain = "Subject: pipelined\r\n\r\n";
  while (plain.size() < 10000000) plain += std::string(98, 'p') + "\r\n";
  Deliver("pipe", plain);
  auto c = Session("pipe");
  // No line starts with a dot, so the listed size equals the size of the wire form.
  size_t wireSize = ListedSize(*c, 1);
  long before = ChildResidentKb(kest->ParentPid());
  constexpr int kPipelined = 30;
  std::string commands;
  for (int i = 0; i < kPipelined; ++i) commands += "RETR 1\r\n";
  // Thirty RETR and a STAT in one send, none of them read before the memory check.
  c->Send(commands + "STAT\r\n");
  std::this_thread::sleep_for(1s);
  long grown = ChildResidentKb(kest->ParentPid()) - before;
  // All thirty replies held at once would be about 300 MB for the 10 MB message; the bound allows
  // 100 MB of growth.
  EXPECT_LT(grown, 100 * 1024) << "kB held for " << kPipelined << " pipelined RETR of " << wireSize << " bytes";
  for (int i = 0; i < kPipelined; ++i) {
    ASSERT_EQ(c->ReadLine(), "+OK " + std::to_string(wireSize + 5) + " octets") << i;
    // After each first line come wireSize plus 3 bytes: the message and the closing . CR LF.
    std::string body = c->ReadBytes(wireSize + 3, 60s);
    ASSERT_EQ(body.size(), wireSize + 3) << i;
  }
  // STAT is answered only after the last retrieval.
  EXPECT_EQ(c->ReadLine(), "+OK 1 " + std::to_string(wireSize));
}

TEST_F(Pop3Conversation, SecondLoginWaitsForTheLockThenFails) {
  Deliver("lock", "Subject: locked\r\n\r\nbody\r\n");
  auto first = Session("lock");
  kesttest::LineClient second(kest->pop3Port);
  EXPECT_EQ(second.ReadLine(), kGreeting);
  second.Send("USER " + Address("lock") + "\r\n");
  EXPECT_EQ(second.ReadLine(), "+OK User name accepted.");
  auto start = std::chrono::steady_clock::now();
  second.Send("PASS " + std::string(kPassword) + "\r\n");
  // The refusal comes only after the lock has been retried for about two seconds.
  EXPECT_EQ(second.ReadLine(), "-ERR Bad user name or password");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 5000ms);
  // Once the first session has ended, the mailbox is free again.
  first->Send("QUIT\r\n");
  EXPECT_EQ(first->ReadLine(), "+OK");
  EXPECT_TRUE(kest->WaitForLog("Out: -ERR Login failed Mailbox locked"));
  // The second session kept its user name, so PASS alone now logs in.
  second.Send("PASS " + std::string(kPassword) + "\r\n");
  EXPECT_EQ(second.ReadLine(), "+OK pass accepted");
}

// While a login waits for its mailbox's lock, the server goes on serving
// everyone else, and the waiting client's further input waits too.
TEST_F(Pop3Conversation, LockWaitStallsNobodyElse) {
  Deliver("lockwait", "Subject: locked\r\n\r\nbody\r\n");
  auto first = Session("lockwait");
  kesttest::LineClient second(kest->pop3Port);
  EXPECT_EQ(second.ReadLine(), kGreeting);
  // PASS must wait for the lock, and the NOOP behind it must wait too.
  second.Send("USER " + Address("lockwait") + "\r\nPASS " + kPassword + "\r\nNOOP\r\n");
  EXPECT_EQ(second.ReadLine(), "+OK User name accepted.");
  kesttest::LineClient third(kest->pop3Port);
  EXPECT_EQ(third.ReadLine(), kGreeting);
  third.Send("USER someone\r\n");
  EXPECT_EQ(third.ReadLine(), "+OK User name accepted.");
  // A 1 ms read after third has already been served: nothing for second may be there yet.
  EXPECT_EQ(second.ReadLine(std::chrono::milliseconds(1)), "<no reply>") << "answered before the others were served";
  EXPECT_EQ(second.ReadLine(), "-ERR Bad user name or password");
  // After the failed PASS the session is still in the authorisation state.
  EXPECT_EQ(second.ReadLine(), "-ERR Not logged in") << "the NOOP behind PASS ran after it";
}

// Many short commands in one burst are many lines, not one long one.
TEST_F(Pop3Conversation, TwentyThousandPipelinedCommandsAreAllAnswered) {
  Deliver("noops", "Subject: x\r\n\r\nbody\r\n");
  auto c = Session("noops");
  constexpr int kCommands = 20000;
  std::string burst;
  // 20000 NOOP lines are 120000 bytes, well over the 65536-byte line bound, so the server must
  // split them into lines as it reads.
  for (int i = 0; i < kCommands; ++i) burst += "NOOP\r\n";
  c->Send(burst + "STAT\r\n");
  for (int i = 0; i < kCommands; ++i) ASSERT_EQ(c->ReadLine(), "+OK") << i;
  // STAT comes last, showing that no line was lost.
  EXPECT_EQ(c->ReadLine().substr(0, 6), "+OK 1 ");
}

TEST_F(Pop3Conversation, RetrievalsAreSummedUpAtQuit) {
  for (int i = 1; i <= 3; ++i) Deliver("range", "Subject: range\r\n\r\nbody\r\n");
  // The shared log already holds RETR lines from earlier tests, so this count is the baseline.
  size_t retrLines = Occurrences(kest->LogText(), "Inp: RETR");
  auto c = Session("range");
  for (int n = 1; n <= 3; ++n) {
    size_t octets = 0;
    Retrieve(*c, n, octets);
  }
  // Another session's end flushes the log.
  EXPECT_EQ(kesttest::RunConversation(kest->pop3Port, {"flush", {S(kGreeting), C("QUIT"), S("+OK"), Closed()}}), "");
  EXPECT_EQ(Occurrences(kest->LogText(), "Inp: RETR"), retrLines) << "RETR is not logged while the session runs";
  c->Send("QUIT\r\n");
  EXPECT_EQ(c->ReadLine(), "+OK");
  EXPECT_TRUE(kest->WaitForLog("Inp: RETR 1 - 3\r\n"));
  std::string log = kest->LogText();
  // The summary must come first, then QUIT, then the disconnect after it.
  size_t summary = log.find("Inp: RETR 1 - 3\r\n");
  size_t quit = log.find("Inp: QUIT\r\n", summary);
  EXPECT_NE(quit, std::string::npos);
  EXPECT_NE(log.find("Disconnecting (A)... ", quit), std::string::npos);
}

TEST_F(Pop3Conversation, DeletionsTakeEffectOnlyAfterQuit) {
  for (const char* subject : {"first", "second"}) Deliver("dele", std::string("Subject: ") + subject + "\r\n\r\nx\r\n");
  for (const char* subject : {"gone", "kept"}) Deliver("drop", std::string("Subject: ") + subject + "\r\n\r\nx\r\n");

  // With QUIT the mark is carried out and only the second message stays.
  EXPECT_EQ(kesttest::RunConversation(
                kest->pop3Port, LoggedIn("DELE and QUIT", "dele", {C("DELE 1"), S("+OK"), C("QUIT"), S("+OK")})),
            "");
  auto stored = kest->StoredMessages(kDomain, "dele");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].find("Subject: second"), std::string::npos);

  // The client vanishes after DELE: nothing is removed, and the mailbox is
  // free for the next login.
  size_t disconnects = Occurrences(kest->LogText(), "] Disconnected\r\n");
  {
    // Leaving this block destroys c without QUIT, which the log wait below expects to see as a
    // Disconnected line.
    auto c = Session("drop");
    c->Send("DELE 1\r\n");
    EXPECT_EQ(c->ReadLine(), "+OK");
  }
  // The baseline count makes this wait for this session's disconnect rather than an earlier one.
  EXPECT_TRUE(kest->WaitForLog("] Disconnected\r\n", 10s, disconnects + 1));
  EXPECT_EQ(kest->StoredMessages(kDomain, "drop").size(), 2u);
  // A new login finds both messages and the mailbox no longer locked.
  EXPECT_EQ(kesttest::RunConversation(kest->pop3Port,
                                      LoggedIn("after the drop", "drop", {C("STAT"), S("+OK 2 *"), C("QUIT"), S("+OK")})),
            "");
}

// The program stops while a session has marked a message: the mark is
// taken back, not carried out.
TEST(Pop3ThreadEnd, MarkedMessagesStayWhenTheServerStops) {
  // A program instance of its own, since this test stops it.
  kesttest::KestInstance kest;
  ASSERT_EQ(kest.Kestctl("domain add example.org").status, 0);
  ASSERT_EQ(kest.Kestctl("mailbox add stop@example.org secret").status, 0);
  {
    kesttest::LineClient smtp(kest.smtpPort);
    smtp.ReadLine();
    // HELO, MAIL, RCPT and DATA go in one send; the loop below reads their four replies.
    smtp.Send("HELO t\r\nMAIL FROM:<a@example.net>\r\nRCPT TO:<stop@example.org>\r\nDATA\r\n");
    for (int i = 0; i < 4; ++i) smtp.ReadLine();
    smtp.Send("Subject: stop\r\n\r\nx\r\n.\r\n");
    ASSERT_EQ(smtp.ReadLine(60s).substr(0, 3), "250");
  }
  kesttest::LineClient c(kest.pop3Port);
  c.ReadLine();
  // Three commands in one send; the three reads take the USER, PASS and DELE replies in order.
  c.Send("USER stop@example.org\r\nPASS secret\r\nDELE 1\r\n");
  c.ReadLine();
  ASSERT_EQ(c.ReadLine(), "+OK pass accepted");
  ASSERT_EQ(c.ReadLine(), "+OK");
  // Stopped while the session is logged in with message 1 marked.
  kest.Stop();
  EXPECT_EQ(kest.StoredMessages("example.org", "stop").size(), 1u);
}

// With pop3extensions on: CAPA and TOP as RFC 2449 and RFC 1939 have them,
// and no STLS without a certificate; with pop3requiretls on as well, no
// login without TLS.
TEST(Pop3Extensions, CapaTopAndLoginsThatNeedTls) {
  // Two instances: kest with extensions only, strict also requiring TLS; neither offers STLS, and
  // strict logs that it has no certificate.
  kesttest::KestInstance kest({"pop3extensions on"});
  kesttest::KestInstance strict({"pop3extensions on", "pop3requiretls on"});
  kest.AddDomain(kDomain);
  kest.AddMailBox(Address("top"), kPassword);
  kest.Deliver("a@example.net", {Address("top")}, "Subject: one\r\n\r\nfirst\r\n.\r\n.dot\r\nlast\r\n");
  kest.Deliver("a@example.net", {Address("top")}, "Subject: two\r\n\r\nx\r\n");
  const std::vector<kesttest::Step> login = {S(kGreeting), C("USER " + Address("top")), S("+OK User name accepted."),
                                             C("PASS " + std::string(kPassword)), S("+OK pass accepted")};
  auto loggedIn = [&](std::string name, std::vector<kesttest::Step> rows) {
    Conversation conversation{std::move(name), login};
    conversation.steps.insert(conversation.steps.end(), rows.begin(), rows.end());
    return conversation;
  };
  const std::vector<kesttest::Step> capa = {S("+OK Capability list follows"), S("USER"), S("UIDL"), S("TOP"), S(".")};
  std::vector<kesttest::Step> beforeLogin = {S(kGreeting), C("CAPA")};
  beforeLogin.insert(beforeLogin.end(), capa.begin(), capa.end());
  beforeLogin.insert(beforeLogin.end(), {C("TOP 1 0"), S("-ERR Not logged in"), C("STLS"),
                                         S("-ERR Command not supported."), C("QUIT"), S("+OK"), Closed()});
  std::vector<kesttest::Step> afterLogin = {C("CAPA")};
  afterLogin.insert(afterLogin.end(), capa.begin(), capa.end());
  // TOP's rows match the headers added at delivery: a Return-Path, a Received with three
  // tab-indented continuation lines, then the message's own Subject.
  afterLogin.insert(afterLogin.end(),
                    {C("TOP 1 0"), S("+OK Top of message follows"), S("Return-Path: *"), S("Received: *"), S("\t*"),
                     S("\t*"), S("\t*"), S("Subject: one"), S(""), S("."),
                     C("TOP 1 2"), S("+OK *"), S("Return-Path: *"), S("Received: *"), S("\t*"), S("\t*"), S("\t*"),
                     S("Subject: one"), S(""), S("first"), S(".."), S("."),
                     C("DELE 2"), S("+OK"), C("TOP 2 0"), S("-ERR No such message"), C("TOP 1"),
                     S("-ERR Usage: TOP message lines"), C("TOP 3 1"), S("-ERR No such message"),
                     C("STAT"), S("+OK 1 *"), C("RSET"), S("+OK"), C("QUIT"), S("+OK"), Closed()});
  const Conversation conversations[] = {{"CAPA before login", beforeLogin}, loggedIn("CAPA and TOP", afterLogin)};
  for (const Conversation& conversation : conversations) {
    EXPECT_EQ(kesttest::RunConversation(kest.pop3Port, conversation), "");
    for (size_t split : {1, 3})
      EXPECT_EQ(kesttest::RunConversation(kest.pop3Port, conversation, split), "") << "split " << split;
  }
  // TOP 1 0 and TOP 1 2 are logged as one summary for message 1.
  EXPECT_TRUE(kest.WaitForLog("Inp: TOP 1 - 1\r\n"));

  const Conversation refused = {
      "logins wait for TLS",
      {S(kGreeting), C("CAPA"), S("+OK Capability list follows"), S("UIDL"), S("TOP"), S("."),
       C("USER " + Address("top")), S("-ERR Log in over TLS only: use STLS first"), C("PASS " + std::string(kPassword)),
       S("-ERR Log in over TLS only: use STLS first"), C("STAT"), S("-ERR Not logged in."), C("QUIT"), S("+OK"),
       Closed()}};
  // Under pop3requiretls CAPA leaves out USER, and both USER and PASS are refused.
  EXPECT_EQ(kesttest::RunConversation(strict.pop3Port, refused), "");
  // strict must log that TLS is required for logins while no certificate is configured.
  EXPECT_TRUE(strict.WaitForLog("POP3 logins need TLS (pop3requiretls) but no certificate is configured"));
}

}  // namespace
