// The rules of a delivery beyond one reply: the peer's extensions
// (PIPELINING, SIZE, 8BITMIME), what rides on a reused connection, how many
// connections go to one destination, an entry's lifetime and its sender's
// warning, and the next hops an operator sets (relayhost, relayto).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/Config.h"
#include "core/MailStore.h"
#include "platform/Clock.h"
#include "queue/MailThread.h"
#include "queue/Notices.h"
#include "tests/queue/QueueWorld.h"
#include "tests/queue/ScriptedPeer.h"

namespace {

using namespace queuetest;

constexpr char kPeerA[] = "127.0.26.1";
constexpr char kPeerB[] = "127.0.26.2";

void RunUntil(World& world, const std::function<bool()>& done) {
  queue::MailThread thread(Options(world));
  EXPECT_TRUE(Drive(thread, done)) << world.Log();
}

struct ExtensionCase {
  const char* name;
  std::vector<std::string> replies;
  std::string body;
  std::vector<std::string> commands;  // "*" ends a prefix match
  bool delivered;
  std::string returnedWith;  // the notice's reason when returned
};

// What the EHLO reply offers changes what goes out, and a message larger
// than the peer takes goes back at once.
TEST(DeliveryRules, PeerExtensions) {
  std::string eight = "Subject: caf\xc3\xa9\r\n\r\nna\xc3\xafve\r\n";
  std::string big = "Subject: big\r\n\r\n" + std::string(200, 'b') + "\r\n";
  const ExtensionCase cases[] = {
      {"pipelined MAIL, RCPT and DATA",
       {"220 x", "250-x\r\n250-PIPELINING\r\n250 SIZE", "250 ok", "250 ok", "354 go", "250 ok", ""},
       kBody,
       {"EHLO Kest", "MAIL FROM:<a@local.test> SIZE=*", "RCPT TO:<b@remote.test>", "DATA", "QUIT"},
       true, ""},
      {"a pipelined MAIL refused: the rest is not taken as an answer",
       {"220 x", "250-x\r\n250 PIPELINING", "550 5.7.1 sender refused", "503 5.5.1 no MAIL", "503 5.5.1 no RCPT", ""},
       kBody,
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "DATA", "QUIT"},
       false, "5.7.1 sender refused"},
      {"larger than the peer's SIZE: returned before MAIL",
       {"220 x", "250-x\r\n250 SIZE 100", ""},
       big,
       {"EHLO Kest", "QUIT"},
       false, "Message of 221 bytes is over the limit of 100 bytes of 127.0.26.1"},
      {"8-bit body and 8BITMIME offered", {"220 x", "250-x\r\n250 8BITMIME", "250 ok", "250 ok", "354 go", "250 ok", ""},
       eight,
       {"EHLO Kest", "MAIL FROM:<a@local.test> BODY=8BITMIME", "RCPT TO:<b@remote.test>", "DATA", "QUIT"},
       true, ""},
      {"8-bit body, 8BITMIME not offered", {"220 x", "250 x", "250 ok", "250 ok", "354 go", "250 ok", ""},
       eight,
       {"EHLO Kest", "MAIL FROM:<a@local.test>", "RCPT TO:<b@remote.test>", "DATA", "QUIT"},
       true, ""},
  };
  for (const ExtensionCase& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.Routes(std::string("remote.test ") + kPeerA + "\n");
    ScriptedPeer peer(kPeerA, PeerPort(), {c.replies});
    std::string name = world.Queue("b@remote.test", kSender, c.body);
    RunUntil(world, [&] { return peer.Finished() >= 1; });
    auto sessions = peer.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const std::vector<std::string>& got = sessions[0].commands;
    ASSERT_EQ(got.size(), c.commands.size()) << Joined(got);
    for (size_t i = 0; i < got.size(); ++i) {
      size_t star = c.commands[i].find('*');
      EXPECT_EQ(got[i].substr(0, star), c.commands[i].substr(0, star));
    }
    if (std::string(c.name).starts_with("pipelined")) {
      EXPECT_TRUE(sessions[0].pipelined[1] && sessions[0].pipelined[2]) << "RCPT and DATA came with MAIL";
    }
    EXPECT_FALSE(world.Record(name));
    EXPECT_EQ(sessions[0].bodies.size(), c.delivered ? 1u : 0u);
    auto notices = world.Mailbox();
    ASSERT_EQ(notices.size(), c.returnedWith.empty() ? 0u : 1u);
    if (!c.returnedWith.empty()) {
      EXPECT_NE(notices[0].find(c.returnedWith), std::string::npos) << notices[0];
    }
  }
}

// After a delivery the connection takes the next entry of its destination
// that is due; one that waits for its time stays waiting.
TEST(DeliveryRules, OnlyDueEntriesRideOnAReusedConnection) {
  World world;
  core::Settings.maxDomainConnections = 1;
  world.Routes(std::string("remote.test ") + kPeerA + "\n");
  ScriptedPeer peer(kPeerA, PeerPort(), {{kAuto}});
  std::string waiting = world.Queue("a@remote.test");
  world.Edit(waiting, [](queue::QueueRecord& r) {
    r.NextRetry = platform::NowDateTime() + 0.05;
    r.RetryCount = 1;
  });
  world.Queue("b@remote.test");
  world.Queue("c@remote.test");
  RunUntil(world, [&] { return world.Entries().size() == 1; });
  auto sessions = peer.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].bodies.size(), 2u);
  // b and c were queued within the same moment: either may go first.
  auto session = [](const char* first, const char* second) {
    return std::string("EHLO Kest\nMAIL FROM:<a@local.test>\nRCPT TO:<") + first +
           ">\nDATA\nNOOP\nMAIL FROM:<a@local.test>\nRCPT TO:<" + second + ">\nDATA\nQUIT\n";
  };
  std::string got = Joined(sessions[0].commands);
  EXPECT_TRUE(got == session("b@remote.test", "c@remote.test") || got == session("c@remote.test", "b@remote.test"))
      << got;
  EXPECT_EQ(world.Record(waiting)->RetryCount, 1);
}

// After a permanent refusal the connection goes on with the next entry
// (RSET), never with the one just returned.
TEST(DeliveryRules, RsetAndTheNextEntryAfterARefusal) {
  World world;
  core::Settings.maxDomainConnections = 1;
  world.Routes(std::string("remote.test ") + kPeerA + "\n");
  ScriptedPeer peer(kPeerA, PeerPort(),
                    {{"220 x", "250 x", "250 ok", "550 5.1.1 unknown", "250 reset", "250 ok", "250 ok", "354 go",
                      "250 ok", ""}});
  std::string refused = world.Queue("x@remote.test");
  world.Queue("y@remote.test");
  RunUntil(world, [&] { return peer.Finished() >= 1; });
  ASSERT_EQ(peer.Sessions().size(), 1u);
  EXPECT_EQ(Joined(peer.Sessions()[0].commands),
            "EHLO Kest\nMAIL FROM:<a@local.test>\nRCPT TO:<x@remote.test>\nRSET\nMAIL FROM:<a@local.test>\n"
            "RCPT TO:<y@remote.test>\nDATA\nQUIT\n");
  EXPECT_TRUE(world.Entries().empty());
  ASSERT_EQ(world.Mailbox().size(), 1u);
}

// At most maxdomainconnections go to one destination and at most
// maxoutboundconnections in all; every entry is delivered once.
TEST(DeliveryRules, ConnectionLimits) {
  for (auto [perDomain, total] : {std::pair{4, 20}, std::pair{4, 2}}) {
    SCOPED_TRACE(std::to_string(perDomain) + " per domain, " + std::to_string(total) + " in all");
    World world;
    core::Settings.maxDomainConnections = perDomain;
    core::Settings.maxOutboundConnections = total;
    world.Routes(std::string("remote.test ") + kPeerA + "\n");
    ScriptedPeer peer(kPeerA, PeerPort(), {{std::string(kAuto) + "PIPELINING"}});
    for (int i = 0; i < 12; ++i) world.Queue("r" + std::to_string(i) + "@remote.test");
    queue::MailThread thread(Options(world));
    size_t most = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end && !(world.Entries().empty() && thread.Idle())) {
      thread.Pass(20);
      most = std::max(most, thread.ConnectionCount());
    }
    EXPECT_TRUE(world.Entries().empty()) << world.Log();
    EXPECT_EQ(most, static_cast<size_t>(std::min(perDomain, total)));
    size_t bodies = 0;
    for (const auto& s : peer.Sessions()) bodies += s.bodies.size();
    EXPECT_EQ(bodies, 12u);
  }
}

// An entry older than maximumqueuetime goes back with the reason and its
// last error, without another attempt.
TEST(DeliveryRules, EntryPastItsLifetimeIsReturned) {
  World world;
  world.Routes(std::string("remote.test ") + kPeerA + "\n");
  ScriptedPeer peer(kPeerA, PeerPort(), {{kAuto}});
  std::string old = world.Queue("b@remote.test");
  world.Edit(old, [](queue::QueueRecord& r) {
    r.DateSent = platform::NowDateTime() - 6;
    r.NextRetry = platform::NowDateTime() + 0.3;  // not even due
    r.LastError.Set("450 mailbox busy");
  });
  RunUntil(world, [&] { return !world.Record(old); });
  EXPECT_TRUE(peer.Sessions().empty());
  auto notices = world.Mailbox();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("permanent fatal error: Not delivered within 5 days; last error: 450 mailbox busy"),
            std::string::npos)
      << notices[0];
}

// The sender of an entry still waiting at delaywarningtime is warned once.
TEST(DeliveryRules, OneWarningAfterTheWarningTime) {
  World world;
  world.Routes(std::string("remote.test ") + kPeerA + "\n");
  ScriptedPeer peer(kPeerA, PeerPort(),
                    {{"220 x", "250 x", "250 ok", "450 busy", ""}, {"220 x", "250 x", "250 ok", "450 still busy", ""}});
  std::string name = world.Queue("b@remote.test");
  world.Edit(name, [](queue::QueueRecord& r) {
    r.DateSent = platform::NowDateTime() - 5.0 / 24;
    r.NextRetry = queue::WarningTime(r);  // as DelayQueueEntry schedules it
  });
  {
    queue::MailThread thread(Options(world));
    EXPECT_TRUE(Drive(thread, [&] { return peer.Finished() >= 1; })) << world.Log();
    queue::ReleaseAllQueueEntries();
    EXPECT_TRUE(Drive(thread, [&] { return peer.Finished() >= 2; })) << world.Log();
  }
  auto notices = world.Mailbox();
  ASSERT_EQ(notices.size(), 1u) << "one warning, not one per attempt";
  EXPECT_NE(notices[0].find("Subject: Temporary Error"), std::string::npos);
  EXPECT_NE(notices[0].find("This message had temporary error: busy"), std::string::npos);
  EXPECT_EQ(world.Record(name)->RetryCount, 2);
}

// relayhost: every destination through the one host, over one session;
// a login is never sent without TLS.
TEST(DeliveryRules, RelayHost) {
  World world;
  core::Settings.relayHost = kPeerB;
  core::Settings.relayHostPort = PeerPort();
  core::Settings.maxDomainConnections = 1;
  ScriptedPeer relay(kPeerB, PeerPort(), {{kAuto}});
  world.Queue("x@one.test");
  world.Queue("y@two.test");
  RunUntil(world, [&] { return world.Entries().empty(); });
  ASSERT_EQ(relay.Sessions().size(), 1u);
  EXPECT_EQ(relay.Sessions()[0].bodies.size(), 2u);
  EXPECT_NE(world.Log().find("MAIL Relaying mail for x@one.test through 127.0.26.2"), std::string::npos);

  World secure;
  core::Settings.relayHost = kPeerB;
  core::Settings.relayHostPort = PeerPort();
  core::Settings.relayHostUser = "joe";
  core::Settings.relayHostPassword = "secret";
  ScriptedPeer plain(kPeerA, PeerPort(), {});
  std::string name = secure.Queue("z@three.test");
  relay.Stop();
  ScriptedPeer noTls(kPeerB, PeerPort(), {{"220 x", "250-x\r\n250 AUTH PLAIN", ""}});
  RunUntil(secure, [&] { return noTls.Finished() >= 1; });
  ASSERT_EQ(noTls.Sessions().size(), 1u);
  EXPECT_EQ(Joined(noTls.Sessions()[0].commands), "EHLO Kest\nQUIT\n");
  EXPECT_EQ(secure.Record(name)->LastError.Text(),
            "The relay host offers no TLS; the login is never sent in plain text: 127.0.26.2");
}

// A hosted domain whose relayto names a host and port: its mail goes there.
TEST(DeliveryRules, RelayToOfAHostedDomain) {
  World world;
  ASSERT_EQ(mailbox::admin::AddDomain("relayed.test"), mailbox::admin::Result::kOk);
  core::SetDomainText(DomainNameToIndex("relayed.test"), core::DomainText::kRelayTo,
                      std::string(kPeerB) + ":" + std::to_string(PeerPort()));
  ScriptedPeer next(kPeerB, PeerPort(), {{kAuto}});
  world.Queue("u@relayed.test");
  RunUntil(world, [&] { return world.Entries().empty(); });
  ASSERT_EQ(next.Sessions().size(), 1u);
  EXPECT_EQ(next.Sessions()[0].commands[2], "RCPT TO:<u@relayed.test>");
  EXPECT_NE(world.Log().find("MAIL Relaying mail for u@relayed.test through 127.0.26.2"), std::string::npos);
}

}  // namespace
