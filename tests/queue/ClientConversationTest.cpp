// The queue thread's SMTP client against a scripted peer on loopback, with
// the real store and real queue files: each row gives the peer's replies
// and what must follow (the commands the client sent, log lines, the queue
// entry afterwards, a notice). Every row runs whole and with the peer's
// replies cut into pieces of 1 and 3 bytes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/AddressList.h"
#include "core/Config.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/WireForm.h"
#include "mailbox/MailBox.h"
#include "mailbox/MailBoxAdmin.h"
#include "platform/Clock.h"
#include "platform/Shared.h"
#include "queue/HandOff.h"
#include "queue/MailThread.h"
#include "queue/Notices.h"
#include "queue/QueueFiles.h"
#include "tests/queue/QueueWorld.h"
#include "tests/queue/ScriptedPeer.h"

namespace fs = std::filesystem;

namespace {

using namespace queuetest;

// Three loopback addresses for scripted peers, all on PeerPort(); routes name them, and the
// expected error texts below quote kPeerA's address because the tables route remote.test there.
constexpr char kPeerA[] = "127.0.26.1";
constexpr char kPeerB[] = "127.0.26.2";
constexpr char kPeerC[] = "127.0.26.3";

// One scripted session and its expected outcome. Replies pair with the client's steps in order,
// and the end of the body counts as a step though it is not a command: the first row has seven
// replies for five commands (greeting, EHLO, MAIL, RCPT, DATA, the body's end, QUIT). An empty
// reply fills a slot the peer leaves unanswered, as in the last row, where the body gets none and
// the client logs the disconnect.
struct Row {
  std::string name;
  std::vector<std::string> replies;   // the greeting, then one per command
  std::vector<std::string> commands;  // what the client must send ("*" ends a prefix match)
  std::vector<std::string> logLines;  // each must appear in the log
  // Whether the queue entry still exists after the session; retryCount and lastError are compared
  // only when it does, and its NextRetry is then given a lower bound.
  bool entryRemains;
  // Delays counted on the entry: the 4xx rows and the out-of-protocol 250 to DATA leave 1, while
  // the 421 rows, the non-reply line, the refused greetings and the dropped connection keep the
  // entry with 0.
  int retryCount = 0;
  // The text kept on the entry: the peer's reply after the code (the enhanced code, as in 4.3.0,
  // is kept), or a message the client composes that names the peer's address.
  std::string lastError;
  std::string notice;  // the "Returned Mail" error text when a notice is expected
};

// Built once, on the first call. Rows fall into three outcomes: delivered or returned mail leaves
// no entry, 4xx replies and the out-of-protocol reply delay it, and 421, refused greetings, a
// non-reply line and a dropped connection leave it with no delay counted. Command spellings are
// compared exactly, so the rows expecting "Quit" and those expecting "QUIT" fix which spelling the
// client uses on each path.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"multi-line EHLO, delivered",
       {"220 peer ready", "250-peer\r\n250-SIZE 100000\r\n250-8BITMIME\r\n250 HELP", "250 ok", "250 ok", "354 go",
        "250 queued as 1", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test> SIZE=*", "RCPT TO:<b@remote.test>", "DATA", "QUIT"},
       {"MAIL Inp: 250 queued as 1", "MAIL Out: DATA sent (", "MAIL Caching remote.test."},
       false, 0, "", ""},
      {"greeting fallback after 500",
       {"220 peer", "500 what", "500 what", "500 what", ""},
       {"EHLO Kest", "HELO Kest", "EHLO [127.*]", "QUIT"},
       {"MAIL Out: HELO Kest", "MAIL Out: QUIT"},
       true, 0, "127.0.26.1 refused EHLO and HELO", ""},
      {"greeting fallback after 501",
       {"220 peer", "501 no", "501 no", "501 no", ""},
       {"EHLO Kest", "HELO Kest", "EHLO [127.*]", "Quit"},
       {"MAIL Out: Quit"},
       true, 0, "127.0.26.1 refused EHLO and HELO", ""},
      {"502 to EHLO sends HELO at once, a second 502 ends",
       {"220 peer", "502 no EHLO", "502 no HELO", ""},
       {"EHLO Kest", "HELO Kest", "Quit"},
       {"MAIL HELO Kest"},
       true, 0, "127.0.26.1 refused EHLO and HELO: no HELO", ""},
      {"421 ends the session without a verdict",
       {"220 peer", "250 ok", "421 closing", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "QUIT"},
       {"MAIL Error: Service not available"},
       true, 0, "closing", ""},
      {"421 as the greeting: no verdict",
       {"421 too busy", ""},
       {"QUIT"},
       {"MAIL Error: Service not available"},
       true, 0, "too busy", ""},
      {"450 to RCPT delays",
       {"220 peer", "250 ok", "250 ok", "450 mailbox busy", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "QUIT"},
       {"MAIL Delaying Message"},
       true, 1, "mailbox busy", ""},
      {"451 to MAIL delays",
       {"220 peer", "250 ok", "451 local error", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "QUIT"},
       {"MAIL Error in processing  [Delay]"},
       true, 1, "local error", ""},
      {"452 to RCPT delays",
       {"220 peer", "250 ok", "250 ok", "452 no room", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "QUIT"},
       {"MAIL Error: Insufficient system storage [Delay]"},
       true, 1, "no room", ""},
      {"4xx to the end of data delays",
       {"220 peer", "250 ok", "250 ok", "250 ok", "354 go", "451 4.3.0 try later", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "DATA", "QUIT"},
       {"MAIL Error in processing  [Delay]"},
       true, 1, "4.3.0 try later", ""},
      {"504 to MAIL returns the mail",
       {"220 peer", "250 ok", "504 param", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "QUIT"},
       {"MAIL Error: Command parameter not implemented [Returning mail to sender]"},
       false, 0, "", "param"},
      {"501 to MAIL returns the mail",
       {"220 peer", "250 ok", "501 syntax", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "QUIT"},
       {"MAIL Error: Syntax error [Returning mail to sender]"},
       false, 0, "", "syntax"},
      {"503 to MAIL returns the mail",
       {"220 peer", "250 ok", "503 sequence", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "QUIT"},
       {"MAIL Error: Bad sequence of commands [Returning mail to sender]"},
       false, 0, "", "sequence"},
      {"554 to MAIL returns the mail",
       {"220 peer", "250 ok", "554 5.7.1 policy", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "QUIT"},
       {"MAIL Unprocessable Error [Returning mail to sender]"},
       false, 0, "", "5.7.1 policy"},
      {"501 to RCPT returns the mail and the session ends",
       {"220 peer", "250 ok", "250 ok", "501 bad address", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "QUIT"},
       {"MAIL Error: Syntax error [Returning mail to sender]"},
       false, 0, "", "bad address"},
      {"551 to RCPT returns the mail",
       {"220 peer", "250 ok", "250 ok", "551 try elsewhere", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "QUIT"},
       {"MAIL Error: User not local <try elsewhere> [Returning mail to sender]"},
       false, 0, "", "try elsewhere"},
      {"553 to RCPT returns the mail",
       {"220 peer", "250 ok", "250 ok", "553 5.1.3 bad recipient", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "QUIT"},
       {"MAIL Unprocessable Error [Returning mail to sender]"},
       false, 0, "", "5.1.3 bad recipient"},
      {"550 that names no missing mailbox returns the mail too",
       {"220 peer", "250 ok", "250 ok", "550 mailbox full", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "QUIT"},
       {"MAIL Error: Mailbox unavailable [Returning mail to sender]"},
       false, 0, "", "mailbox full"},
      {"Postfix's unknown user",
       {"220 peer", "250 ok", "250 ok",
        "550 5.1.1 <b@remote.test>: Recipient address rejected: User unknown in local recipient table", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "QUIT"},
       {"MAIL Error: Mailbox unavailable [Returning mail to sender]"},
       false, 0, "", "5.1.1 <b@remote.test>: Recipient address rejected: User unknown in local recipient table"},
      {"a multi-line 550 is kept whole",
       {"220 peer", "250 ok", "250 ok",
        "550-5.1.1 The email account that you tried to reach does not exist. Please try\r\n"
        "550-5.1.1 double-checking the recipient's email address for typos or\r\n"
        "550 5.1.1 unnecessary spaces.",
        ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "QUIT"},
       {"MAIL Inp: 550 5.1.1 unnecessary spaces."},
       false, 0, "",
       "5.1.1 The email account that you tried to reach does not exist. Please try 5.1.1 double-checking the "
       "recipient's email address for typos or 5.1.1 unnecessary spaces."},
      {"5xx to the end of data returns the mail",
       {"220 peer", "250 ok", "250 ok", "250 ok", "354 go", "554 5.7.1 spam", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "DATA", "QUIT"},
       {"MAIL Unprocessable Error [Returning mail to sender]"},
       false, 0, "", "5.7.1 spam"},
      {"250 to DATA is out of protocol: the entry waits, DATA is never sent again",
       {"220 peer", "250 ok", "250 ok", "250 ok", "250 ok", "250 ok", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "DATA"},
       {"MAIL Reply out of protocol: 250 to DATA from 127.0.26.1"},
       true, 1, "Reply out of protocol: 250 to DATA from 127.0.26.1", ""},
      {"a line that is not a reply ends the session at once",
       {"220 peer", "hello there", ""},
       {"EHLO Kest"},
       {"MAIL Not an SMTP reply: hello there (from 127.0.26.1)"},
       true, 0, "Not an SMTP reply: hello there (from 127.0.26.1)", ""},
      {"no reply after the body: no verdict",
       {"220 peer", "250 ok", "250 ok", "250 ok", "354 go", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "DATA"},
       {"MAIL Disconnected"},
       true, 0, "The connection to 127.0.26.1 was closed", ""},
  };
  return rows;
}

std::string CheckCommands(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  bool same = want.size() == got.size();
  for (size_t i = 0; same && i < want.size(); ++i) {
    size_t star = want[i].find('*');
    // rfind from position 0 can only match at the start, so this is a starts-with test.
    same = star == std::string::npos ? want[i] == got[i] : got[i].rfind(want[i].substr(0, star), 0) == 0;
  }
  return same ? "" : "wanted:\n" + Joined(want) + "got:\n" + Joined(got);
}

TEST(ClientConversation, TableOfReplies) {
  // Piece 0 sends each reply whole; 1 and 3 cut the peer's replies into pieces of that many bytes,
  // so reply parsing is checked across split reads, multi-line replies included.
  for (size_t piece : {0, 1, 3}) {
    for (const Row& row : Rows()) {
      SCOPED_TRACE(row.name + " / pieces of " + std::to_string(piece));
      // A fresh World per row and piece, so no entry, log line or notice carries over between
      // runs.
      World world;
      world.Routes(std::string("remote.test ") + kPeerA + "\n");
      queuetest::ScriptedPeer peer(kPeerA, PeerPort(), {row.replies}, piece);
      ASSERT_TRUE(peer.Ok());
      // The queued entry's name, used afterwards to read its record back.
      std::string name = world.Queue("b@remote.test");
      // Taken before the thread runs, as the lower bound for the entry's next retry time.
      double before = platform::NowDateTime();
      {
        // The inner block ends the MailThread before the peer's sessions, the log and the queue
        // are inspected.
        queue::MailThread thread(Options(world));
        EXPECT_TRUE(Drive(thread, [&] { return peer.Finished() >= 1; })) << world.Log();
      }
      auto sessions = peer.Sessions();
      // Exactly one connection: no row may make the client connect to the peer a second time
      // within this run.
      ASSERT_EQ(sessions.size(), 1u) << world.Log();
      EXPECT_EQ(CheckCommands(row.commands, sessions[0].commands), "") << world.Log();
      std::string log = world.Log();
      for (const auto& line : row.logLines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
      auto record = world.Record(name);
      // Record gives an empty optional once the entry is gone, which must agree with the row's
      // entryRemains.
      ASSERT_EQ(record.has_value(), row.entryRemains) << log;
      if (record) {
        EXPECT_EQ(record->RetryCount, row.retryCount);
        EXPECT_EQ(record->LastError.Text(), row.lastError);
        // The next retry must lie after the start by at least 0.049 when a delay was counted and
        // 0.0499 when none was, both in NowDateTime's units.
        EXPECT_GE(record->NextRetry, before + (row.retryCount ? 0.049 : 0.0499));
      }
      auto notices = world.Mailbox();
      // Rows without a notice text expect the sender's local mailbox to stay empty; otherwise it
      // holds exactly the notice built from kBody and the row's text.
      if (row.notice.empty()) {
        EXPECT_TRUE(notices.empty());
      } else {
        ASSERT_EQ(notices.size(), 1u);
        std::string plain = queue::ReturnedMailNotice(kBody, row.notice);
        EXPECT_EQ(notices[0], plain) << notices[0];
        // The first 66 characters cover exactly three lines, 29 for Return-Path, 18 for Received
        // and 19 for the daemon's From, so the original's trace lines head the notice ahead of its
        // own From.
        EXPECT_EQ(plain.substr(0, 66), "Return-Path: <a@local.test>\r\nReceived: from x\r\nFrom: Mail Daemon\r\n");
      }
    }
  }
}

// What a strict receiver (only CR LF "." CR LF ends the data) gets: the
// one message, every line ended by CR LF, whatever bare line ends, dot lines
// and long lines the body held; in pieces larger than one read, and also
// from a body stored before bodies were normalised at queueing.
TEST(ClientConversation, BodyArrivesWholeWithCrLfOnly) {
  // Mixes a bare LF, a bare CR, a lone-dot line with bare line ends, a line that reads like a
  // command, a line starting with a dot, a 1500-byte line and, later, a lone dot line mid-body,
  // all of which a strict receiver must still get inside the one message.
  std::string body = "Subject: dots\r\n\r\nfirst\n.\nsmuggled: MAIL FROM:<x@y>\r.\r\nthird\r\n.lead\r\n";
  body += std::string(1500, 'L') + "\r\n";
  while (body.size() < 3 * 65536 + 100) body += "line\r\n";
  body += "\r\n.\r\nafter a lone dot\r\n.\r\n";
  // The expected form on the wire; in the normalised case ReadQueueBody must already return
  // exactly this.
  std::string wire = core::NormalizedWire(body);
  // true keeps the body as the queue normalised it; false then overwrites the stored body file
  // with the raw text, so the client itself must normalise while sending.
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "normalised when queued" : "stored as it came");
    World world;
    world.Routes(std::string("remote.test ") + kPeerA + "\n");
    queuetest::ScriptedPeer peer(kPeerA, PeerPort(),
                                 {{"220 peer", "250 ok", "250 ok", "250 ok", "354 go", "250 ok", ""}});
    std::string name = world.Queue("b@remote.test", kSender, body);
    if (!stored) {
      std::string path = world.Dir() + "Queue/" + name;
      // The body file's name is the entry's name with its last character replaced by 'p'.
      path.back() = 'p';
      std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    } else {
      EXPECT_EQ(queue::ReadQueueBody(name), wire);
    }
    {
      queue::MailThread thread(Options(world));
      EXPECT_TRUE(Drive(thread, [&] { return peer.Finished() >= 1; })) << world.Log();
    }
    auto sessions = peer.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_EQ(sessions[0].bodies.size(), 1u);
    // The peer records the body without its final CR LF "." CR LF; adding it back allows a
    // comparison with the whole of wire.
    std::string got = sessions[0].bodies[0] + "\r\n.\r\n";
    EXPECT_TRUE(got == wire) << "got " << got.size() << " bytes, wanted " << wire.size();
    // Scans every byte: each LF must follow a CR and each CR must precede an LF, so no bare line
    // end reaches the peer.
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] == '\n') {
        ASSERT_TRUE(i > 0 && got[i - 1] == '\r') << "bare LF at " << i;
      }
      if (got[i] == '\r') {
        ASSERT_TRUE(i + 1 < got.size() && got[i + 1] == '\n') << "bare CR at " << i;
      }
    }
    // EHLO, MAIL, RCPT, DATA and QUIT only: the lone dot inside the body did not end the data and
    // start a second transaction.
    EXPECT_EQ(sessions[0].commands.size(), 5u) << "one message, one transaction";
    EXPECT_TRUE(world.Entries().empty());
  }
}

TEST(ClientConversation, SameDomainOverOneConnectionAfterNoopOtherDomainNot) {
  World world;
  // With one connection per domain allowed, the two remote.test messages must share one session
  // rather than open a second.
  core::Settings.maxDomainConnections = 1;
  world.Routes(std::string("remote.test ") + kPeerA + "\nother.test " + kPeerB + "\n");
  // Two transactions in one session: "250 one" ends the first body, "250 noop" answers the NOOP,
  // the second MAIL, RCPT and DATA follow, "250 two" ends the second body, and the empty slot
  // stands for QUIT.
  queuetest::ScriptedPeer a(kPeerA, PeerPort(),
                            {{"220 a", "250 ok", "250 ok", "250 ok", "354 go", "250 one", "250 noop", "250 ok",
                              "250 ok", "354 go", "250 two", ""}});
  queuetest::ScriptedPeer b(kPeerB, PeerPort(), {{"220 b", "250 ok", "250 ok", "250 ok", "354 go", "250 ok", ""}});
  world.Queue("x@remote.test");
  world.Queue("y@other.test");
  world.Queue("z@REMOTE.test");
  {
    queue::MailThread thread(Options(world));
    EXPECT_TRUE(Drive(thread, [&] { return a.Finished() >= 1 && b.Finished() >= 1; })) << world.Log();
  }
  auto sa = a.Sessions();
  ASSERT_EQ(sa.size(), 1u);
  // EHLO, MAIL, RCPT, DATA for the first message, NOOP, MAIL, RCPT, DATA for the second, and QUIT:
  // nine commands, with NOOP at index 4.
  EXPECT_EQ(sa[0].commands.size(), 9u) << Joined(sa[0].commands);
  EXPECT_EQ(sa[0].commands[4], "NOOP");
  EXPECT_EQ(sa[0].commands[5], "MAIL FROM:<a@local.test>");
  EXPECT_EQ(sa[0].bodies.size(), 2u);
  // other.test gets its own connection to peer B, carrying its one message.
  ASSERT_EQ(b.Sessions().size(), 1u);
  EXPECT_EQ(b.Sessions()[0].bodies.size(), 1u);
  EXPECT_TRUE(world.Entries().empty());
  EXPECT_NE(world.Log().find("MAIL ...Next message"), std::string::npos);
}

TEST(ClientConversation, ThreeExchangersAnswering450InOneAttempt) {
  World world;
  // Three routes for the same domain; each peer answers 450 to RCPT, so one attempt walks all
  // three exchangers.
  world.Routes(std::string("remote.test ") + kPeerA + "\nremote.test " + kPeerB + "\nremote.test " + kPeerC + "\n");
  std::vector<std::string> busy = {"220 x", "250 ok", "250 ok", "450 busy", ""};
  queuetest::ScriptedPeer a(kPeerA, PeerPort(), {busy});
  queuetest::ScriptedPeer b(kPeerB, PeerPort(), {busy});
  queuetest::ScriptedPeer c(kPeerC, PeerPort(), {{"220 x", "250 ok", "250 ok", "450 last one", ""}});
  std::string name = world.Queue("b@remote.test");
  double before = platform::NowDateTime();
  {
    queue::MailThread thread(Options(world));
    EXPECT_TRUE(Drive(thread, [&] { return a.Finished() && b.Finished() && c.Finished(); })) << world.Log();
  }
  auto record = world.Record(name);
  ASSERT_TRUE(record);
  // Each 450 counts one delay, so three exchangers give 3, and the text kept is the last peer's.
  EXPECT_EQ(record->RetryCount, 3);
  EXPECT_EQ(record->LastError.Text(), "last one");
  EXPECT_GT(record->NextRetry, before + 0.099);  // the third delay's interval
}

// A route back to this server (a listen address on the port delivered to)
// loops: the entry is returned at once with the reason, no connection made.
TEST(ClientConversation, RouteToOwnAddressLoops) {
  World world;
  // Listening on kPeerA at PeerPort() makes that address one of this server's own.
  platform::SocketAddress listen = platform::MakeAddress(127, 0, 26, 1);
  listen.SetPort(PeerPort());
  core::SMTPListenList.Add(listen);
  queuetest::ScriptedPeer a(kPeerA, PeerPort(), {{"220 x", ""}});
  std::string name = world.Queue("b@remote.test");
  // Resolves the first entry straight to kPeerA; the address list is written with a space on each
  // side.
  ASSERT_TRUE(queue::SetQueueEntryResolveTo(name, std::string(" ") + kPeerA + " "));
  // A second entry reaches the same address through a static route instead.
  world.Queue("c@static.test");
  world.Routes(std::string("static.test ") + kPeerA + "\n");
  {
    queue::MailThread thread(Options(world));
    // The predicate holds at once: no peer session is awaited, since none may happen.
    EXPECT_TRUE(Drive(thread, [] { return true; }));
  }
  EXPECT_TRUE(a.Sessions().empty());
  EXPECT_TRUE(world.Entries().empty());
  std::string log = world.Log();
  EXPECT_NE(log.find("MAIL mail for remote.test loops back to myself"), std::string::npos) << log;
  EXPECT_NE(log.find("MAIL mail for static.test loops back to myself"), std::string::npos) << log;
  EXPECT_EQ(log.find("Connecting to"), std::string::npos);
  auto notices = world.Mailbox();
  // Both looping entries are returned, one notice each, to the sender's local mailbox.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(notices[0].find("permanent fatal error: mail for "), std::string::npos);
}

TEST(ClientConversation, RefusedConnectionMovesOnAndKeepsTheEntry) {
  World world;
  // kPeerB comes first but nothing listens there, so the connection fails and the client moves on
  // to kPeerA, which delivers.
  world.Routes(std::string("remote.test ") + kPeerB + "\nremote.test " + kPeerA + "\n");
  queuetest::ScriptedPeer a(kPeerA, PeerPort(), {{"220 a", "250 ok", "250 ok", "250 ok", "354 go", "250 ok", ""}});
  world.Queue("b@remote.test");
  {
    queue::MailThread thread(Options(world));
    EXPECT_TRUE(Drive(thread, [&] { return a.Finished() >= 1; })) << world.Log();
  }
  EXPECT_NE(world.Log().find("MAIL Connection failed to 127.0.26.2"), std::string::npos) << world.Log();
  EXPECT_TRUE(world.Entries().empty());
}

// Returned mail that cannot be answered with a notice is still removed, and
// says so; a notice is never itself answered; a sender of another domain
// gets the notice through the queue, from the null sender.
TEST(ClientConversation, ReturnedMailNoticesByKindOfSender) {
  // One kind of sender per case, with the body it sent and the log line that tells what became of
  // the notice.
  struct Case {
    std::string sender, body, log;
    bool queued;  // the notice went into the queue
  };
  std::string notice = queue::ReturnedMailNotice(kBody, "earlier");
  // The null sender, a local address with nowhere to store a notice, a body that is itself a
  // notice, and a sender in another domain; peer A answers 550 to RCPT in every case, so the mail
  // is returned.
  for (const Case& k : {Case{"", kBody, "No notice for the null sender", false},
                        Case{"nobody@local.test", kBody, "No notice could be stored for nobody@local.test", false},
                        Case{kSender, notice, "A notice is not answered by a notice", false},
                        Case{"someone@elsewhere.test", kBody, "Notice queued for someone@elsewhere.test", true}}) {
    SCOPED_TRACE(k.log);
    World world;
    // Nothing listens for elsewhere.test: a queued notice stays queued.
    world.Routes(std::string("remote.test ") + kPeerA + "\nelsewhere.test " + kPeerB + "\n");
    queuetest::ScriptedPeer a(kPeerA, PeerPort(), {{"220 a", "250 ok", "250 ok", "550 no such user", ""}});
    world.Queue("b@remote.test", k.sender, k.body);
    {
      queue::MailThread thread(Options(world));
      EXPECT_TRUE(Drive(thread, [&] { return a.Finished() >= 1; })) << world.Log();
    }
    // No case stores anything locally: the first three give no notice, and the fourth sends its
    // notice towards another domain.
    EXPECT_TRUE(world.Mailbox().empty());
    EXPECT_NE(world.Log().find(k.log), std::string::npos) << world.Log();
    std::vector<std::string> left = world.Entries();
    ASSERT_EQ(left.size(), k.queued ? 1u : 0u);
    // The queued notice is addressed to the original sender, comes from the null sender, and holds
    // the normalised notice quoting peer A's reply text.
    if (k.queued) {
      auto record = world.Record(left[0]);
      EXPECT_EQ(record->Destination.Text(), k.sender);
      EXPECT_EQ(record->Source.Text(), "");
      std::string queued = *queue::ReadQueueBody(left[0]);
      EXPECT_EQ(queued, core::NormalizedWire(queue::ReturnedMailNotice(kBody, "no such user")));
    }
  }
}

TEST(Notices, TemporaryErrorTextAndBodyStartingWithFrom) {
  World world;
  // The original opens with a From: line and ends with the CR LF "." CR LF terminator.
  std::string name = world.Queue("b@remote.test", kSender, "From: a\r\n\r\nx\r\n.\r\n");
  // A temporary error notice is stored for the sender while the original entry keeps its place in
  // the queue.
  ASSERT_TRUE(queue::SendTemporaryErrorNotice(name, "still trying"));
  auto stored = world.Mailbox();
  ASSERT_EQ(stored.size(), 1u);
  // No stray "." line at the end: the stored terminator is not the text's.
  std::string plain = "\r\nFrom: Mail Daemon\r\nSubject: Temporary Error\r\n\r\n"
                      "This message had temporary error: still trying\r\n"
                      "The server will keep retrying automatically.\r\n"
                      "A copy of the original message follows...\r\n\r\n"
                      "-----------------------------------------\r\n\r\nFrom: a\r\n\r\nx\r\n";
  EXPECT_EQ(stored[0], plain);
  EXPECT_EQ(world.Entries().size(), 1u);  // the entry stays
}

// The notice's own header is built from the original's header block only:
// a "from:" in the text is text, and without a From: line the trace lines
// stay in the notice's header.
TEST(Notices, HeaderFromTheHeaderBlockOnly) {
  // Trace lines, one of them folded with a tab, ahead of a Subject, and a text line holding a
  // lowercase "from:" that must not be taken for a header.
  std::string body = "Return-Path: <a@local.test>\r\nReceived: from x\r\n\tby y\r\nSubject: s\r\n\r\n"
                     "a text that says from: somebody\r\n.\r\n";
  std::string notice = queue::ReturnedMailNotice(body, "why");
  // The trace lines, fold included, move into the notice's header ahead of its own From; the copy
  // keeps only the rest of the original, Subject onward, without the dot terminator.
  EXPECT_EQ(notice,
            "Return-Path: <a@local.test>\r\nReceived: from x\r\n\tby y\r\nFrom: Mail Daemon\r\n"
            "Subject: Returned Mail\r\n\r\nThis message had permanent fatal error: why\r\n"
            "A copy of the original message follows...\r\n\r\n-----------------------------------------\r\n\r\n"
            "Subject: s\r\n\r\na text that says from: somebody\r\n");
  EXPECT_EQ(notice.find("Subject: s"), notice.rfind("Subject: s")) << "one original Subject line, in the copy";
  // IsNotice tells the built notice apart from the original it answers.
  EXPECT_TRUE(queue::IsNotice(notice));
  EXPECT_FALSE(queue::IsNotice(body));
}

// A hand-off the queue thread cannot trust is refused, and the handing
// program is still released; nothing reads past the area.
TEST(HandOff, RefusedRequestsStillSignalDone) {
  ::setenv("KEST_INSTANCE", ("-handoff-test-" + std::to_string(::getpid())).c_str(), 1);
  World world;
  queue::MailThreadOptions options = Options(world);
  // With handOff set the thread works on the shared area; it is opened only after the thread
  // exists, and the assert expects it to be there.
  options.handOff = true;
  queue::MailThread thread(options);
  auto area = platform::SharedMapping::OpenExisting(queue::kHandOffArea, queue::kHandOffAreaSize);
  ASSERT_TRUE(area);
  std::span<uint8_t> bytes(area->Data(), area->Size());
  // Each case spoils one field of an otherwise valid hand-off and names the refusal the log must
  // show.
  struct Case {
    const char* name;
    void (*spoil)(std::span<uint8_t>);
    const char* log;
  };
  const Case cases[] = {
      {"length beyond the area",
       [](std::span<uint8_t> a) { a[queue::kHandOffLengthOffset + 2] = 0x01; },  // 65536 + message
       "Hand-off refused: message length"},
      {"sender not terminated",
       [](std::span<uint8_t> a) { std::fill_n(a.begin() + queue::kHandOffSenderOffset, queue::kHandOffAddressSize, 'a'); },
       "Hand-off refused: an address is not terminated"},
      {"recipient not terminated",
       [](std::span<uint8_t> a) {
         std::fill_n(a.begin() + queue::kHandOffRecipientOffset, queue::kHandOffAddressSize, 'b');
       },
       "Hand-off refused: an address is not terminated"},
  };
  // Every round first writes a valid request again, so each case tests only its own spoiled field.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(queue::WriteHandOff(bytes, kSender, "x@remote.test", "Subject: x\r\n\r\nx\r\n"));
    k.spoil(bytes);
    auto done = platform::NamedEvent::Create(queue::kHandOffDoneEvent);
    ASSERT_TRUE(done);
    // Signals the request, then gives the thread up to 100 passes of 20 each to release the done
    // event, polled without waiting.
    ASSERT_TRUE(platform::NamedEvent::Signal(queue::kHandOffRequestEvent));
    bool signalled = false;
    for (int i = 0; i < 100 && !signalled; ++i) {
      thread.Pass(20);
      signalled = done->Wait(0);
    }
    EXPECT_TRUE(signalled);
    EXPECT_NE(world.Log().find(k.log), std::string::npos) << world.Log();
    // A refused hand-off queues nothing.
    EXPECT_TRUE(world.Entries().empty());
    // The thread must clear the length after each request; the first case had set this byte to 1.
    EXPECT_EQ(bytes[queue::kHandOffLengthOffset + 2], 0);  // cleared for the next one
  }
  // The area is removed so it does not outlive the test.
  platform::SharedMapping::Remove(queue::kHandOffArea);
}

TEST(HandOff, WireFormRoundTrip) {
  // Unstuffing must undo stuffing for each text: the empty one, a lone dot with no line end, dot
  // lines, and a dot-led last line without CR LF.
  for (const char* text : {"", ".", "a\r\n.\r\n..b\r\n", ".x\r\nend"}) {
    EXPECT_EQ(core::DotUnstuffed(core::DotStuffed(text)), text);
  }
  // A dot at a line's start is doubled, a line that is only a dot becomes two dots, and a dot
  // elsewhere, as in "b.", is left alone.
  EXPECT_EQ(core::DotStuffed(".a\r\n.\r\nb.\r\n"), "..a\r\n..\r\nb.\r\n");
}

}  // namespace
