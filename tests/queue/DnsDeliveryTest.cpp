// The queue thread with the real resolver, against the scripted DNS server
// and scripted SMTP peers on loopback: what each kind of DNS answer makes of
// an entry, and a DNS server that never answers, which must not hold up the
// entries of other domains.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/Clock.h"
#include "queue/Notices.h"
#include "tests/queue/QueueWorld.h"
#include "tests/queue/ScriptedPeer.h"
#include "tests/support/ScriptedDns.h"

using namespace queuetest;

namespace {

queue::MailThreadOptions WithDns(const World& world, const dnstest::ScriptedDnsServer& dns, uint32_t waitMs,
                                 uint32_t deadlineMs, bool loopbackExchangers = true) {
  queue::MailThreadOptions options = Options(world);
  options.dnsServer = dns.Address();
  options.resolver.port = dns.Port();
  options.resolver.questionWaitMs = waitMs;
  options.resolver.deadlineMs = deadlineMs;
  options.loopbackExchangers = loopbackExchangers;
  return options;
}

const std::vector<std::string> kDelivered = {"220 x", "250 ok", "250 ok", "250 ok", "354 go", "250 ok", ""};

TEST(DnsDelivery, EntriesEndAsTheDnsAnswersSay) {
  World world;
  dnstest::ScriptedDnsServer dns({127, 0, 93, 10}, R"({"zone": "test", "records": [
      ["aonly.test", "A", "127.0.26.11"], ["mx.test", "MX", 10, "mx1.mx.test"], ["mx1.mx.test", "A", "127.0.26.12"],
      ["nullmx.test", "MX", 0, "."], ["none.test", "TXT", "no mail"], ["lo.test", "A", "127.0.0.1"]],
      "servfail": ["fail.test"], "refused": ["refuse.test"]})");
  ASSERT_TRUE(dns.Ready());
  ScriptedPeer aonly("127.0.26.11", PeerPort(), {kDelivered});
  ScriptedPeer mx("127.0.26.12", PeerPort(), {kDelivered});
  struct Case {
    std::string recipient;
    bool remains;
    int retries;
    std::string error;  // the last error, or the returned mail's reason
  } cases[] = {
      {"a@aonly.test", false, 0, ""},
      {"m@MX.test", false, 0, ""},
      {"n@nullmx.test", false, 0, "Domain nullmx.test does not accept mail (null MX)."},
      {"x@missing.test", false, 0, "DNS Failure on missing.test. The domain does not exist (NXDOMAIN)."},
      {"x@none.test", false, 0, "DNS Failure on none.test. The domain has no mail exchanger (MX) and no address (A)."},
      {"f@fail.test", true, 1, "DNS Failure on fail.test. The DNS server 127.0.93.10 answered SERVFAIL (server failure)."},
      {"r@refuse.test", true, 1,
       "DNS Failure on refuse.test. The DNS server 127.0.93.10 refused the question (REFUSED)."},
  };
  std::map<std::string, std::string> names;
  for (const Case& c : cases) names[c.recipient] = world.Queue(c.recipient);
  // An entry queued before recipients were checked at queueing.
  std::string bare = world.Queue("placeholder@aonly.test");
  queue::QueueRecord record = *world.Record(bare);
  record.Destination.Set("nodomain");
  ASSERT_TRUE(queue::WriteQueueEntry(bare, record));
  {
    queue::MailThread thread(WithDns(world, dns, 300, 5000));
    EXPECT_TRUE(Drive(thread, [&] { return aonly.Finished() >= 1 && mx.Finished() >= 1; })) << world.Log();
  }
  std::vector<std::string> notices = world.Mailbox();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipient);
    std::optional<queue::QueueRecord> entry = world.Record(names[c.recipient]);
    ASSERT_EQ(entry.has_value(), c.remains) << world.Log();
    if (entry) {
      EXPECT_EQ(entry->RetryCount, c.retries);
      EXPECT_EQ(entry->LastError.Text(), c.error);
    } else if (!c.error.empty()) {
      std::string intro = std::string(queue::kReturnedIntro) + c.error + "\r\n";
      EXPECT_TRUE(std::any_of(notices.begin(), notices.end(),
                              [&](const std::string& n) { return n.find(intro) != std::string::npos; }))
          << intro;
      EXPECT_NE(world.Log().find(c.error), std::string::npos);
    }
  }
  EXPECT_FALSE(world.Record(bare));
  EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [](const std::string& n) {
    return n.find("permanent fatal error: The recipient address has no domain.") != std::string::npos;
  }));
  EXPECT_EQ(notices.size(), 4u);
  EXPECT_EQ(aonly.Sessions().size(), 1u);
  EXPECT_EQ(mx.Sessions().size(), 1u);
  std::string log = world.Log();
  EXPECT_NE(log.find("MAIL Starting DNS LookUp for m@MX.test"), std::string::npos);
  EXPECT_NE(log.find("MAIL MX Records found: mx1.mx.test. [127.0.26.12]"), std::string::npos);
  EXPECT_NE(log.find("MAIL MX Records found: aonly.test. [127.0.26.11]"), std::string::npos);
  EXPECT_EQ(dns.CountFor("nodomain", "MX") + dns.CountFor("", "MX"), 0u);
}

// An exchanger that is this server: as the best one, the mail loops and is
// returned; as a backup, only the better exchangers are tried.
TEST(DnsDelivery, ExchangerThatIsThisServer) {
  World world;
  platform::SocketAddress self = platform::MakeAddress(127, 0, 26, 15);
  self.SetPort(PeerPort());
  core::SMTPListenList.Add(self);
  dnstest::ScriptedDnsServer dns({127, 0, 93, 16}, R"({"zone": "test", "records": [
      ["self.test", "MX", 10, "mx.self.test"], ["mx.self.test", "A", "127.0.26.15"],
      ["backup.test", "MX", 10, "primary.backup.test"], ["backup.test", "MX", 20, "mx.self.test"],
      ["primary.backup.test", "A", "127.0.26.16"]]})");
  ASSERT_TRUE(dns.Ready());
  ScriptedPeer primary("127.0.26.16", PeerPort(), {kDelivered});
  ScriptedPeer us("127.0.26.15", PeerPort(), {kDelivered});
  std::string loops = world.Queue("x@self.test");
  world.Queue("y@backup.test");
  {
    queue::MailThread thread(WithDns(world, dns, 300, 5000));
    EXPECT_TRUE(Drive(thread, [&] { return primary.Finished() >= 1 && !world.Record(loops); })) << world.Log();
  }
  EXPECT_TRUE(world.Entries().empty());
  EXPECT_TRUE(us.Sessions().empty());
  std::vector<std::string> notices = world.Mailbox();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("permanent fatal error: mail for self.test loops back to myself"), std::string::npos);
}

// DNS may give 127.0.0.0/8 only to the test seam; without it the entry
// waits with the reason, and nothing is connected to.
TEST(DnsDelivery, LoopbackFromDnsIsATemporaryFailureWithItsReason) {
  World world;
  dnstest::ScriptedDnsServer dns({127, 0, 93, 15}, R"({"zone": "test", "records": [["lo.test", "MX", 10, "mx.lo.test"],
      ["mx.lo.test", "A", "127.0.26.13"]]})");
  ASSERT_TRUE(dns.Ready());
  ScriptedPeer peer("127.0.26.13", PeerPort(), {kDelivered});
  std::string name = world.Queue("x@lo.test");
  {
    queue::MailThread thread(WithDns(world, dns, 300, 5000, false));
    EXPECT_TRUE(Drive(thread, [&] { return world.Record(name) && world.Record(name)->RetryCount == 1; }));
  }
  EXPECT_EQ(world.Record(name)->LastError.Text(),
            "No usable address for the mail exchangers of lo.test: mx.lo.test.: 127.0.26.13 is not a usable address");
  EXPECT_TRUE(peer.Sessions().empty());
}

// Entries of a domain whose DNS server never answers wait for their lookup
// (one for them all) while entries of other domains are delivered; then
// they fail by the lookup's deadline, and a second walk asks nothing again.
TEST(DnsDelivery, SilentDnsFailsByItsDeadlineWhileOthersAreDelivered) {
  World world;
  world.Routes("static.test 127.0.26.14\n");
  dnstest::ScriptedDnsServer dns({127, 0, 93, 20}, R"({"zone": "test", "records": [
      ["aonly.test", "A", "127.0.26.11"]], "silent": ["silent.test"]})");
  ASSERT_TRUE(dns.Ready());
  ScriptedPeer aonly("127.0.26.11", PeerPort(), {kDelivered});
  ScriptedPeer routed("127.0.26.14", PeerPort(), {kDelivered});
  std::vector<std::string> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(world.Queue("s" + std::to_string(i) + "@silent.test"));
  world.Queue("a@aonly.test");
  world.Queue("r@static.test");
  {
    queue::MailThread thread(WithDns(world, dns, 300, 3000));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((aonly.Finished() < 1 || routed.Finished() < 1) && std::chrono::steady_clock::now() < end) thread.Pass(20);
    ASSERT_EQ(aonly.Finished() + routed.Finished(), 2u) << world.Log();
    // Delivered while the silent domain's lookup is still under way.
    for (const std::string& name : silent) EXPECT_EQ(world.Record(name)->RetryCount, 0) << world.Log();
    EXPECT_TRUE(Drive(thread, [&] {
      return std::all_of(silent.begin(), silent.end(), [&](const std::string& n) { return world.Record(n)->RetryCount == 1; });
    }));
    size_t asked = dns.CountFor("silent.test", "MX");
    EXPECT_GE(asked, 2u);   // asked afresh after each wait
    EXPECT_LE(asked, 12u);  // for all twenty entries together
    queue::ReleaseAllQueueEntries();
    EXPECT_TRUE(Drive(thread, [&] {
      return std::all_of(silent.begin(), silent.end(), [&](const std::string& n) { return world.Record(n)->RetryCount == 2; });
    }));
    EXPECT_EQ(dns.CountFor("silent.test", "MX"), asked);  // the failure was kept
  }
  for (const std::string& name : silent)
    EXPECT_EQ(world.Record(name)->LastError.Text(),
              "DNS Failure on silent.test. No answer from the DNS server 127.0.93.20 within 3 s.");
  EXPECT_EQ(aonly.Sessions().size(), 1u);
  EXPECT_EQ(routed.Sessions().size(), 1u);
}

}  // namespace
