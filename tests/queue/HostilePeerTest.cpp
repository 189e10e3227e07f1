// The client against peers that try to stop it: every wait has its end,
// a reply that is not one ends the session at once, a slow peer that keeps
// reading gets its message, and hostile exchangers hold their own slots,
// never the queue.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/Config.h"
#include "platform/Clock.h"
#include "queue/MailThread.h"
#include "tests/queue/QueueWorld.h"
#include "tests/queue/ScriptedPeer.h"

namespace {

using namespace queuetest;
using Clock = std::chrono::steady_clock;

constexpr char kPeer[] = "127.0.26.1";

queue::MailThreadOptions WithTimeouts(const World& world, uint32_t ms) {
  queue::MailThreadOptions options = Options(world);
  queue::ClientTimeouts& t = options.timeouts;
  for (uint32_t* field : {&t.connect, &t.greeting, &t.hello, &t.mail, &t.rcpt, &t.data, &t.block, &t.dot, &t.reset,
                          &t.quit, &t.session})
    *field = ms;
  return options;
}

struct Case {
  const char* name;
  std::vector<std::string> script;
  std::string lastError;  // the entry's LastError begins so
  uint32_t timeoutMs;     // every wait; 60 s where the session must end at once
  size_t bodySize = 0;    // a body this large instead of the small one
};

// Each hostile peer ends in an entry that waits with the reason, within the
// Drive limit (15 s): with a one-minute timeout, only an end "at once" fits.
TEST(HostilePeer, EveryWaitEnds) {
  const Case cases[] = {
      {"never greets", {kSilent}, "No reply to the greeting from 127.0.26.1 in time", 300},
      {"an endless continuation of the greeting", {kEndlessContinuation},
       "No reply to the greeting from 127.0.26.1 in time", 500},
      {"a greeting one byte a second", {std::string(kSlow) + "220 a very slow peer"},
       "No reply to the greeting from 127.0.26.1 in time", 1500},
      {"a megabyte reply line", {kLongLine}, "Reply line longer than 2048 characters from 127.0.26.1", 60000},
      {"a greeting that is not a reply", {"SSH-2.0-OpenSSH_9.2"}, "Not an SMTP reply: SSH-2.0", 60000},
      {"no reply to RCPT", {"220 x", "250 ok", "250 ok", kSilent}, "No reply to RCPT from 127.0.26.1 in time", 300},
      {"no reply to the end of data", {"220 x", "250 ok", "250 ok", "250 ok", "354 go", kSilent},
       "No reply to the end of data from 127.0.26.1 in time", 300},
      {"stops reading the body", {"220 x", "250 ok", "250 ok", "250 ok", kStall},
       "The body made no progress at 127.0.26.1", 500, 24 * 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.Routes(std::string("remote.test ") + kPeer + "\n");
    ScriptedPeer peer(kPeer, PeerPort(), {c.script});
    ASSERT_TRUE(peer.Ok());
    std::string body = kBody;
    if (c.bodySize) body = "Subject: big\r\n\r\n" + std::string(c.bodySize, 'b') + "\r\n";
    std::string name = world.Queue("b@remote.test", kSender, body);
    {
      queue::MailThread thread(WithTimeouts(world, c.timeoutMs));
      EXPECT_TRUE(Drive(thread, [&] {
        auto r = world.Record(name);
        return r && r->LastError.Text().rfind(c.lastError, 0) == 0;
      })) << world.Log().substr(0, 4000);
    }
    auto record = world.Record(name);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->LastError.Text().substr(0, c.lastError.size()), c.lastError);
    peer.Stop();
  }
}

// A receiver that reads slowly but steadily gets a body whose transfer
// takes many times the wait for progress, in one piece: the bytes it takes
// count, however rarely the socket asks for more.
TEST(HostilePeer, SlowButWorkingReceiverGetsALargeMessage) {
  World world;
  world.Routes(std::string("remote.test ") + kPeer + "\n");
  ScriptedPeer peer(kPeer, PeerPort(), {{"220 x", "250 ok", "250 ok", "250 ok", "354 go", "250 got it", ""}}, 0,
                    /*readDelayMs=*/10);
  std::string body = "Subject: large\r\n\r\n";
  while (body.size() < 2 * 1024 * 1024) body += std::string(76, 'z') + "\r\n";
  world.Queue("b@remote.test", kSender, body);
  auto start = Clock::now();
  {
    queue::MailThread thread(WithTimeouts(world, 300));
    EXPECT_TRUE(Drive(thread, [&] { return peer.Finished() >= 1; }, std::chrono::seconds(60))) << world.Log();
  }
  EXPECT_GT(Clock::now() - start, std::chrono::seconds(1)) << "the peer did not read slowly";
  ASSERT_EQ(peer.Sessions().size(), 1u);
  ASSERT_EQ(peer.Sessions()[0].bodies.size(), 1u);
  EXPECT_EQ(peer.Sessions()[0].bodies[0] + "\r\n.\r\n", core::NormalizedWire(body));
  EXPECT_TRUE(world.Entries().empty()) << world.Log();
}

// Twenty exchangers that never greet and twenty that answer a byte a second
// (each domain with its entries waiting) take their slots; mail to a good
// domain still goes at once. The timeouts are the real ones (minutes).
TEST(HostilePeer, HostileExchangersHoldTheirSlotsNotTheQueue) {
  World world;
  std::string routes;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (int i = 1; i <= 20; ++i) {
    std::string silent = "127.0.27." + std::to_string(i);
    std::string slow = "127.0.28." + std::to_string(i);
    routes += "silent.test " + silent + "\nslow.test " + slow + "\n";
    peers.push_back(std::make_unique<ScriptedPeer>(silent, PeerPort(), std::vector<std::vector<std::string>>{{kSilent}}));
    peers.push_back(std::make_unique<ScriptedPeer>(
        slow, PeerPort(), std::vector<std::vector<std::string>>{{std::string(kSlow) + "220 slow"}}));
    ASSERT_TRUE(peers.back()->Ok());
  }
  routes += std::string("good.test ") + kPeer + "\n";
  world.Routes(routes);
  for (int i = 0; i < 10; ++i) {
    world.Queue("s" + std::to_string(i) + "@silent.test");
    world.Queue("w" + std::to_string(i) + "@slow.test");
  }
  ScriptedPeer good(kPeer, PeerPort(), {{"220 good", "250 ok", "250 ok", "250 ok", "354 go", "250 ok", ""}});
  queue::MailThreadOptions options = Options(world);
  options.timeouts = queue::ClientTimeouts();  // minutes, as in production
  queue::MailThread thread(options);
  // The hostile ones are under way first.
  auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until && thread.ConnectionCount() < 8) thread.Pass(20);
  EXPECT_EQ(thread.ConnectionCount(), 8u) << "four to each hostile domain";
  world.Queue("g@good.test");
  auto queued = Clock::now();
  while (Clock::now() - queued < std::chrono::seconds(5) && good.Finished() < 1) thread.Pass(20);
  EXPECT_EQ(good.Finished(), 1u) << world.Log().substr(0, 6000);
  ASSERT_EQ(good.Sessions().size(), 1u);
  EXPECT_EQ(good.Sessions()[0].bodies.size(), 1u);
  for (auto& p : peers) p->Stop();
}

}  // namespace
