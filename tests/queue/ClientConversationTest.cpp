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

constexpr char kPeerA[] = "127.0.26.1";
constexpr char kPeerB[] = "127.0.26.2";
constexpr char kPeerC[] = "127.0.26.3";

struct Row {
  std::string name;
  std::vector<std::string> replies;   // the greeting, then one per command
  std::vector<std::string> commands;  // what the client must send ("*" ends a prefix match)
  std::vector<std::string> logLines;  // each must appear in the log
  bool entryRemains;
  int retryCount = 0;
  std::string lastError;
  std::string notice;  // the "Returned Mail" error text when a notice is expected
};

const std::vector<std::string> kToData = {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "DATA"};

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"multi-line EHLO, delivered",
       {"220 peer ready", "250-peer\r\n250-SIZE 1000\r\n250-8BITMIME\r\n250 HELP", "250 ok", "250 ok", "354 go",
        "250 queued as 1", ""},
       Plus(kToData, {"QUIT"}),
       {"MAIL Inp: 250 queued as 1", "MAIL Out: DATA sent (", "MAIL Caching remote.test."},
       false, 0, "", ""},
      {"greeting fallback after 500",
       {"220 peer", "500 what", "500 what", "500 what", ""},
       {"EHLO Kest", "HELO Kest", "EHLO [127.*]", "QUIT"},
       {"MAIL Out: HELO Kest", "MAIL Out: QUIT"},
       true, 0, "", ""},
      {"greeting fallback after 501",
       {"220 peer", "501 no", "501 no", "501 no", ""},
       {"EHLO Kest", "HELO Kest", "EHLO [127.*]", "Quit"},
       {"MAIL Out: Quit"},
       true, 0, "", ""},
      {"502 to EHLO sends HELO at once, a second 502 ends",
       {"220 peer", "502 no EHLO", "502 no HELO", ""},
       {"EHLO Kest", "HELO Kest", "Quit"},
       {"MAIL HELO Kest"},
       true, 0, "", ""},
      {"421 ends without a delay",
       {"220 peer", "250 ok", "421 closing", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "QUIT"},
       {"MAIL Error: Service not available"},
       true, 0, "", ""},
      {"450 delays",
       {"220 peer", "250 ok", "250 ok", "450 mailbox busy", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "QUIT"},
       {"MAIL Delaying Message"},
       true, 1, "mailbox busy", ""},
      {"451 delays",
       {"220 peer", "250 ok", "451 local error", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "QUIT"},
       {"MAIL Error in processing  [Delay]"},
       true, 1, "local error", ""},
      {"452 delays",
       {"220 peer", "250 ok", "250 ok", "452 no room", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "QUIT"},
       {"MAIL Error: Insufficient system storage [Delay]"},
       true, 1, "no room", ""},
      {"504 delays",
       {"220 peer", "250 ok", "504 param", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "Quit"},
       {"MAIL Error: Command parameter not implemented [Delay]"},
       true, 1, "param", ""},
      {"551 delays",
       {"220 peer", "250 ok", "250 ok", "551 try elsewhere", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "Quit"},
       {"MAIL Error: User not local <try elsewhere> [Delay]"},
       true, 1, "try elsewhere", ""},
      {"554 is unprocessable and delays",
       {"220 peer", "250 ok", "554 policy", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "Quit"},
       {"MAIL Unprocessable Error"},
       true, 1, "policy", ""},
      {"550 mailbox full delays",
       {"220 peer", "250 ok", "250 ok", "550 mailbox full", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "Quit"},
       {"MAIL Error: Mailbox unavailable [Delay]"},
       true, 1, "mailbox full", ""},
      {"550 no such user returns the mail",
       {"220 peer", "250 ok", "250 ok", "550 5.1.1 No such user here", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "Quit"},
       {"MAIL Error: Mailbox unavailable [Returning mail to sender]"},
       false, 0, "", "5.1.1 No such user here"},
      {"501 to RCPT returns the mail and says nothing more",
       {"220 peer", "250 ok", "250 ok", "501 bad address", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>"},
       {"MAIL Inp: 501 bad address"},
       false, 0, "", "bad address"},
      {"501 to MAIL delays",
       {"220 peer", "250 ok", "501 syntax", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "Quit"},
       {"MAIL Error: Syntax error [Delay]"},
       true, 1, "syntax", ""},
      {"503 to MAIL delays",
       {"220 peer", "250 ok", "503 sequence", ""},
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "Quit"},
       {"MAIL Error: Bad sequence of commands [Delay]"},
       true, 1, "sequence", ""},
      {"no 250 after the body: the entry stays",
       {"220 peer", "250 ok", "250 ok", "250 ok", "354 go", ""},
       kToData,
       {"MAIL Disconnected"},
       true, 0, "", ""},
  };
  return rows;
}

std::string CheckCommands(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  bool same = want.size() == got.size();
  for (size_t i = 0; same && i < want.size(); ++i) {
    size_t star = want[i].find('*');
    same = star == std::string::npos ? want[i] == got[i] : got[i].rfind(want[i].substr(0, star), 0) == 0;
  }
  return same ? "" : "wanted:\n" + Joined(want) + "got:\n" + Joined(got);
}

TEST(ClientConversation, TableOfReplies) {
  for (size_t piece : {0, 1, 3}) {
    for (const Row& row : Rows()) {
      SCOPED_TRACE(row.name + " / pieces of " + std::to_string(piece));
      World world;
      world.Routes(std::string("remote.test ") + kPeerA + "\n");
      queuetest::ScriptedPeer peer(kPeerA, PeerPort(), {row.replies}, piece);
      ASSERT_TRUE(peer.Ok());
      std::string name = world.Queue("b@remote.test");
      double before = platform::NowDateTime();
      {
        queue::MailThread thread(Options(world));
        EXPECT_TRUE(Drive(thread, [&] { return peer.Finished() >= 1; })) << world.Log();
      }
      auto sessions = peer.Sessions();
      ASSERT_EQ(sessions.size(), 1u) << world.Log();
      EXPECT_EQ(CheckCommands(row.commands, sessions[0].commands), "") << world.Log();
      std::string log = world.Log();
      for (const auto& line : row.logLines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
      auto record = world.Record(name);
      ASSERT_EQ(record.has_value(), row.entryRemains) << log;
      if (record) {
        EXPECT_EQ(record->RetryCount, row.retryCount);
        EXPECT_EQ(record->LastError.Text(), row.lastError);
        EXPECT_GE(record->NextRetry, before + (row.retryCount ? 0.049 : 0.0499));
      }
      auto notices = world.Mailbox();
      if (row.notice.empty()) {
        EXPECT_TRUE(notices.empty());
      } else {
        ASSERT_EQ(notices.size(), 1u);
        std::string plain = queue::ReturnedMailNotice(kBody, row.notice);
        EXPECT_EQ(notices[0], queue::DotStuffed(plain)) << notices[0];
        EXPECT_EQ(plain.substr(0, 66), "Return-Path: <a@local.test>\r\nReceived: from x\r\nFrom: Mail Daemon\r\n");
      }
    }
  }
}

TEST(ClientConversation, BodyIsSentWithLoneDotsNeutralisedAndInPieces) {
  // Lone dots at the start, in the middle and around the boundaries of the
  // pieces the body is read in; lines that only start with "." go as they are.
  std::string body = "Subject: dots\r\n\r\n.\r\nfirst\r\n.\r\n..stuffed\r\n.x\r\n";
  while (body.size() < 65536 - 3) body += "y";
  body += "\r\n.\r\n";
  while (body.size() < 3 * 65536 + 1) body += "line\r\n";
  body += ".\r\n";
  // Every lone "." but the body's own last line goes as a blank.
  std::string wire = body;
  for (size_t p = 2; p + 6 <= wire.size(); ++p)
    if (wire.compare(p - 2, 5, "\r\n.\r\n") == 0) wire[p] = ' ';
  ASSERT_NE(wire, body);
  ASSERT_TRUE(wire.ends_with("\r\n.\r\n"));

  World world;
  world.Routes(std::string("remote.test ") + kPeerA + "\n");
  queuetest::ScriptedPeer peer(kPeerA, PeerPort(),
                               {{"220 peer", "250 ok", "250 ok", "250 ok", "354 go", "250 ok", ""}});
  world.Queue("b@remote.test", kSender, body);
  {
    queue::MailThread thread(Options(world));
    EXPECT_TRUE(Drive(thread, [&] { return peer.Finished() >= 1; })) << world.Log();
  }
  auto sessions = peer.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(sessions[0].bodies.size(), 1u);
  // The peer stops at the first terminator, which is the body's own: the
  // message arrives as it was received, nothing added.
  EXPECT_TRUE(sessions[0].bodies[0] + "\r\n.\r\n" == wire);
  EXPECT_TRUE(world.Entries().empty());
}

TEST(ClientConversation, SameDomainOverOneConnectionAfterNoopOtherDomainNot) {
  World world;
  world.Routes(std::string("remote.test ") + kPeerA + "\nother.test " + kPeerB + "\n");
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
  EXPECT_EQ(sa[0].commands.size(), 9u) << Joined(sa[0].commands);
  EXPECT_EQ(sa[0].commands[4], "NOOP");
  EXPECT_EQ(sa[0].commands[5], "MAIL FROM:<a@local.test>");
  EXPECT_EQ(sa[0].bodies.size(), 2u);
  ASSERT_EQ(b.Sessions().size(), 1u);
  EXPECT_EQ(b.Sessions()[0].bodies.size(), 1u);
  EXPECT_TRUE(world.Entries().empty());
  EXPECT_NE(world.Log().find("MAIL ...Next message"), std::string::npos);
}

TEST(ClientConversation, ThreeExchangersAnswering450InOneAttempt) {
  World world;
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
  EXPECT_EQ(record->RetryCount, 3);
  EXPECT_EQ(record->LastError.Text(), "last one");
  EXPECT_GT(record->NextRetry, before + 0.099);  // the third delay's interval
}

TEST(ClientConversation, RouteToOwnAddressOpensNoConnection) {
  World world;
  core::LocalAddressList.Add(platform::MakeAddress(127, 0, 26, 1));
  queuetest::ScriptedPeer a(kPeerA, PeerPort(), {{"220 x", ""}});
  std::string name = world.Queue("b@remote.test");
  ASSERT_TRUE(queue::SetQueueEntryResolveTo(name, std::string(" ") + kPeerA + " "));
  {
    queue::MailThread thread(Options(world));
    EXPECT_TRUE(Drive(thread, [] { return true; }));
    platform::SleepMs(200);
    thread.Pass(20);
  }
  EXPECT_TRUE(a.Sessions().empty());
  auto record = world.Record(name);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->RetryCount, 0);
  EXPECT_NE(world.Log().find("MAIL Manual Resolution set for b@remote.test as 127.0.26.1"), std::string::npos);
  EXPECT_EQ(world.Log().find("Connecting to"), std::string::npos);
}

TEST(ClientConversation, RefusedConnectionMovesOnAndKeepsTheEntry) {
  World world;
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
// says so; a notice is never itself answered.
TEST(ClientConversation, ReturnedMailWithoutAPlaceForTheNotice) {
  struct Case {
    std::string sender, body, log;
  };
  std::string notice = queue::ReturnedMailNotice(kBody, "earlier");
  for (const Case& k : {Case{"", kBody, "No notice for the null sender"},
                        Case{"someone@elsewhere.test", kBody, "No notice could be stored for someone@elsewhere.test"},
                        Case{kSender, notice, "A notice is not answered by a notice"}}) {
    SCOPED_TRACE(k.log);
    World world;
    world.Routes(std::string("remote.test ") + kPeerA + "\n");
    queuetest::ScriptedPeer a(kPeerA, PeerPort(), {{"220 a", "250 ok", "250 ok", "550 no such user", ""}});
    world.Queue("b@remote.test", k.sender, k.body);
    {
      queue::MailThread thread(Options(world));
      EXPECT_TRUE(Drive(thread, [&] { return a.Finished() >= 1; })) << world.Log();
    }
    EXPECT_TRUE(world.Entries().empty());
    EXPECT_TRUE(world.Mailbox().empty());
    EXPECT_NE(world.Log().find(k.log), std::string::npos) << world.Log();
  }
}

TEST(Notices, TemporaryErrorTextAndBodyStartingWithFrom) {
  World world;
  std::string name = world.Queue("b@remote.test", kSender, "From: a\r\n\r\nx\r\n.\r\n");
  ASSERT_TRUE(queue::SendTemporaryErrorNotice(name, "still trying"));
  auto stored = world.Mailbox();
  ASSERT_EQ(stored.size(), 1u);
  std::string plain = "\r\nFrom: Mail Daemon\r\nSubject: Temporary Error\r\n\r\n"
                      "This message had temporary error: still trying\r\n"
                      "The server will keep retrying automatically.\r\n"
                      "A copy of the original message follows...\r\n\r\n"
                      "-----------------------------------------\r\n\r\nFrom: a\r\n\r\nx\r\n.\r\n";
  EXPECT_EQ(stored[0], queue::DotStuffed(plain));
  EXPECT_EQ(world.Entries().size(), 1u);  // the entry stays
}

TEST(NeutraliseLoneDots, PiecesGiveTheSameBytesAsTheWhole) {
  std::string body = ".\r\n.\r\n.\r\nab\r\n.\r\n.\r\n";
  std::string whole = body;
  queue::NeutraliseLoneDots(whole, 0, 0, static_cast<int64_t>(body.size()), static_cast<int64_t>(body.size()));
  EXPECT_EQ(whole, ".\r\n \r\n \r\nab\r\n \r\n \r\n");
  for (int64_t piece = 1; piece <= 7; ++piece) {
    std::string out;
    int64_t size = static_cast<int64_t>(body.size());
    for (int64_t at = 0; at < size; at += piece) {
      int64_t length = std::min(piece, size - at);
      int64_t start = std::max<int64_t>(0, at - 2);
      std::string window = body.substr(static_cast<size_t>(start), static_cast<size_t>(std::min(size, at + length + 2) - start));
      queue::NeutraliseLoneDots(window, start, at, length, size);
      out += window.substr(static_cast<size_t>(at - start), static_cast<size_t>(length));
    }
    EXPECT_EQ(out, whole) << piece;
  }
}

TEST(IsNoSuchUser, Phrases) {
  for (const char* yes : {"No such user", "no SUCH mailbox here", "no such account", "5.1.1 no user", "No mailbox",
                          "no account by that name"})
    EXPECT_TRUE(queue::IsNoSuchUser(yes)) << yes;
  for (const char* no : {"mailbox full", "user unknown", "", "nosuch user"}) EXPECT_FALSE(queue::IsNoSuchUser(no)) << no;
}


// A hand-off the queue thread cannot trust is refused, and the handing
// program is still released; nothing reads past the area.
TEST(HandOff, RefusedRequestsStillSignalDone) {
  ::setenv("KEST_INSTANCE", ("-handoff-test-" + std::to_string(::getpid())).c_str(), 1);
  World world;
  queue::MailThreadOptions options = Options(world);
  options.handOff = true;
  queue::MailThread thread(options);
  auto area = platform::SharedMapping::OpenExisting(queue::kHandOffArea, queue::kHandOffAreaSize);
  ASSERT_TRUE(area);
  std::span<uint8_t> bytes(area->Data(), area->Size());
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
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(queue::WriteHandOff(bytes, kSender, "x@remote.test", "Subject: x\r\n\r\nx\r\n"));
    k.spoil(bytes);
    auto done = platform::NamedEvent::Create(queue::kHandOffDoneEvent);
    ASSERT_TRUE(done);
    ASSERT_TRUE(platform::NamedEvent::Signal(queue::kHandOffRequestEvent));
    bool signalled = false;
    for (int i = 0; i < 100 && !signalled; ++i) {
      thread.Pass(20);
      signalled = done->Wait(0);
    }
    EXPECT_TRUE(signalled);
    EXPECT_NE(world.Log().find(k.log), std::string::npos) << world.Log();
    EXPECT_TRUE(world.Entries().empty());
    EXPECT_EQ(bytes[queue::kHandOffLengthOffset + 2], 0);  // cleared for the next one
  }
  platform::SharedMapping::Remove(queue::kHandOffArea);
}

TEST(HandOff, WireFormRoundTrip) {
  for (const char* text : {"", ".", "a\r\n.\r\n..b\r\n", ".x\r\nend"}) {
    EXPECT_EQ(queue::DotUnstuffed(queue::DotStuffed(text)), text);
  }
  EXPECT_EQ(queue::DotStuffed(".a\r\n.\r\nb.\r\n"), "..a\r\n..\r\nb.\r\n");
}

}  // namespace
