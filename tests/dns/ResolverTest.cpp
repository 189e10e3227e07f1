// The asynchronous resolver against the scripted DNS server on loopback:
// the outcomes of every kind of answer, forged answers and junk that change
// nothing, fresh IDs and ports, deadlines that never hold up other lookups,
// the cache, referrals and TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "dns/Resolver.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "tests/support/ScriptedDns.h"

using dns::Address4;
using dns::LookupKind;
using dns::Status;
using dnstest::ScriptedDnsServer;

namespace {

using Clock = std::chrono::steady_clock;

// The owner's loop: waits on the socket-event object the resolver uses,
// services the resolver after every wait and keeps the results.
struct Loop {
  explicit Loop(const ScriptedDnsServer& server, uint32_t questionWaitMs = 500, uint32_t deadlineMs = 5000)
      : resolver(events, Options(server, questionWaitMs, deadlineMs)) {}
  static dns::ResolverOptions Options(const ScriptedDnsServer& server, uint32_t waitMs, uint32_t deadlineMs) {
    dns::ResolverOptions options;
    options.server = server.Address();
    options.port = server.Port();
    options.questionWaitMs = waitMs;
    options.deadlineMs = deadlineMs;
    return options;
  }
  void Pass() {
    events.Wait(std::span<platform::Event* const>(), std::min<uint32_t>(50, resolver.NextDueMs()));
    resolver.Service();
    for (dns::LookupResult& r : resolver.TakeFinished()) results[r.id] = std::move(r);
  }
  // Passes until every lookup has ended (false after the limit).
  bool Run(std::chrono::seconds limit = std::chrono::seconds(20)) {
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      Pass();
      if (!resolver.Busy()) return true;
    }
    return false;
  }
  dns::LookupResult Lookup(LookupKind kind, const std::string& name) {
    dns::LookupId id = resolver.Start(kind, name);
    EXPECT_TRUE(Run()) << name;
    return results[id];
  }
  platform::SocketEvents events;
  dns::Resolver resolver;
  std::map<dns::LookupId, dns::LookupResult> results;
};

// n-character labels joined by dots, then ".test": exactly `characters` long.
std::string NameOfLength(size_t characters) {
  std::string name;
  while (name.size() + 5 < characters) name += std::string(std::min<size_t>(49, characters - 5 - name.size()), 'n') + ".";
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name + ".test";
}

const Address4 kOutcomes{127, 0, 92, 10};

std::string OutcomesZone() {
  return R"({"zone": "test", "records": [
    ["mx.test", "MX", 20, "b.mx.test"], ["mx.test", "MX", 10, "a.mx.test"],
    ["a.mx.test", "A", "127.0.0.10"], ["a.mx.test", "A", "127.0.0.11"], ["b.mx.test", "A", "127.0.0.12"],
    ["aonly.test", "A", "127.0.0.20"], ["nullmx.test", "MX", 0, "."], ["none.test", "TXT", "no mail here"],
    ["txt.test", "TXT", "v=spf1 ", "-all"], ["bigtxt.test", "TXT", ")" + std::string(2000, 'k') + R"("],
    ["six.test", "AAAA", "::1"], ["alias.test", "CNAME", "aonly.test"], ["deadmx.test", "MX", 10, "nohost.test"],
    ["ptr.test", "PTR", "mail.test"],
    [")" + NameOfLength(253) + R"(", "A", "127.0.0.21"]],
    "servfail": ["fail.test"], "refused": ["refuse.test"], "truncate": ["bigtxt.test"]})";
}

TEST(Resolver, OutcomesOfEveryKindOfAnswer) {
  ScriptedDnsServer server(kOutcomes, OutcomesZone());
  ASSERT_TRUE(server.Ready());
  Loop loop(server);
  struct Case {
    LookupKind kind;
    std::string name;
    Status status;
    std::string detail;  // the sentence, or what the records show
  } cases[] = {
      {LookupKind::kMailExchangers, "mx.test", Status::kFound, "a.mx.test. [127.0.0.10], b.mx.test. [127.0.0.12]"},
      {LookupKind::kMailExchangers, "aonly.test", Status::kFound, "aonly.test. [127.0.0.20]"},
      {LookupKind::kMailExchangers, "deadmx.test", Status::kFound, "nohost.test. [0.0.0.0]"},
      {LookupKind::kMailExchangers, "nullmx.test", Status::kNullMX, "The domain does not accept mail (null MX)."},
      {LookupKind::kMailExchangers, "none.test", Status::kNoRecords,
       "The domain has no mail exchanger (MX) and no address (A)."},
      {LookupKind::kMailExchangers, "missing.test", Status::kNoSuchDomain, "The domain does not exist (NXDOMAIN)."},
      {LookupKind::kMailExchangers, "fail.test", Status::kServerFailure,
       "The DNS server 127.0.92.10 answered SERVFAIL (server failure)."},
      {LookupKind::kMailExchangers, "refuse.test", Status::kRefused,
       "The DNS server 127.0.92.10 refused the question (REFUSED)."},
      {LookupKind::kMailExchangers, "elsewhere.org", Status::kRefused,
       "The DNS server 127.0.92.10 refused the question (REFUSED)."},
      {LookupKind::kMailExchangers, "", Status::kBadName, "*"},
      {LookupKind::kTXT, "txt.test", Status::kFound, "v=spf1 -all"},
      {LookupKind::kTXT, "bigtxt.test", Status::kFound, std::string(2000, 'k')},
      {LookupKind::kAAAA, "six.test", Status::kFound, "::1"},
      {LookupKind::kPTR, "ptr.test", Status::kFound, "mail.test."},
      {LookupKind::kA, "alias.test", Status::kFound, "127.0.0.20"},
      {LookupKind::kA, "MX.Test", Status::kNoRecords, "The name has no record of the type asked."},
      {LookupKind::kA, NameOfLength(253), Status::kFound, "127.0.0.21"},
      {LookupKind::kA, NameOfLength(254), Status::kBadName, "*"},
      {LookupKind::kA, "a..test", Status::kBadName, "*"},
  };
  // All at once: each is the owner's loop's business only when it ends.
  std::vector<dns::LookupId> ids;
  for (const Case& c : cases) ids.push_back(loop.resolver.Start(c.kind, c.name));
  ASSERT_TRUE(loop.Run());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const dns::LookupResult& r = loop.results[ids[i]];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.status, c.status) << r.detail;
    if (c.status != Status::kFound) {
      if (c.detail != "*") {
        EXPECT_EQ(r.detail, c.detail);
      }
      continue;
    }
    EXPECT_EQ(r.detail, "");
    switch (c.kind) {
      case LookupKind::kMailExchangers:
        EXPECT_EQ(r.exchangers.AsText(), c.detail);
        break;
      case LookupKind::kTXT:
        ASSERT_EQ(r.texts.size(), 1u);
        EXPECT_EQ(r.texts[0], c.detail);
        break;
      case LookupKind::kAAAA:
        ASSERT_EQ(r.addresses6.size(), 1u);
        EXPECT_EQ(r.addresses6[0][15], 1);
        break;
      case LookupKind::kA:
        ASSERT_EQ(r.addresses.size(), 1u);
        EXPECT_EQ(dns::DottedAddress(r.addresses[0]), c.detail);
        break;
      case LookupKind::kPTR:
        ASSERT_EQ(r.hosts.size(), 1u);
        EXPECT_EQ(r.hosts[0], c.detail);
        break;
    }
  }
  const dns::LookupResult& mx = loop.results[ids[0]];
  EXPECT_EQ(mx.exchangers.Items(0).Preference, 10);
  EXPECT_EQ(mx.exchangers.Items(0).Addresses, (std::vector<Address4>{{127, 0, 0, 10}, {127, 0, 0, 11}}));
  EXPECT_EQ(mx.exchangers.Items(1).Preference, 20);
  EXPECT_FALSE(mx.implicitMX);
  EXPECT_TRUE(loop.results[ids[1]].implicitMX);
  EXPECT_EQ(loop.results[ids[2]].exchangers.Items(0).Problem, "The name does not exist (NXDOMAIN).");
  // The cut answer was asked again over TCP; bad names were never asked.
  EXPECT_EQ(loop.resolver.Stats().tcpQuestions, 1u);
  EXPECT_EQ(server.CountFor("bigtxt.test", "TXT"), 2u);
  for (const auto& q : server.Questions()) EXPECT_LT(q.name.size(), 254u) << q.name;
}

// Forged answers arrive before the real one, to the port the question left
// from: with another ID, from another port, from another address, for a
// question that merely contains the name, for another type. None is taken;
// the real answers are, and only they are kept.
TEST(Resolver, ForgedAnswersChangeNothing) {
  const Address4 address{127, 0, 92, 20};
  ScriptedDnsServer server(address, R"({"zone": "test", "records": [
      ["host.test", "A", "127.0.0.30"], ["mx.test", "MX", 10, "a.mx.test"], ["a.mx.test", "A", "127.0.0.10"],
      ["evil.test", "A", "127.6.6.6"], ["txt.test", "TXT", "real"]],
      "forge": {"kinds": ["wrong-id", "other-port", "other-address", "containing-question", "other-type"],
                "a": "127.6.6.6", "mx": "evil.test"}})");
  ASSERT_TRUE(server.Ready());
  Loop loop(server);
  for (int round = 0; round < 2; ++round) {  // the second round comes from the cache
    SCOPED_TRACE(round);
    dns::LookupResult a = loop.Lookup(LookupKind::kA, "host.test");
    EXPECT_EQ(a.addresses, (std::vector<Address4>{{127, 0, 0, 30}}));
    dns::LookupResult mx = loop.Lookup(LookupKind::kMailExchangers, "mx.test");
    EXPECT_EQ(mx.exchangers.AsText(), "a.mx.test. [127.0.0.10]");
    dns::LookupResult txt = loop.Lookup(LookupKind::kTXT, "txt.test");
    EXPECT_EQ(txt.texts, (std::vector<std::string>{"real"}));
  }
  EXPECT_EQ(server.Questions().size(), 4u);
  // Those from the server's own address and port were read and dropped;
  // the system drops the others before they are read.
  EXPECT_GE(loop.resolver.Stats().dropped, 3u * 4u);
  EXPECT_EQ(loop.resolver.Stats().answers, 4u);
}

TEST(Resolver, EveryQuestionHasAFreshIdAndPort) {
  const Address4 address{127, 0, 92, 30};
  ScriptedDnsServer server(address, R"({"zone": "test", "records": []})");
  ASSERT_TRUE(server.Ready());
  Loop loop(server);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(loop.Lookup(LookupKind::kA, "n" + std::to_string(i) + ".test").status, Status::kNoSuchDomain);
  std::vector<dnstest::AskedQuestion> questions = server.Questions();
  ASSERT_EQ(questions.size(), 20u);
  std::set<uint16_t> ids, ports;
  for (const auto& q : questions) {
    ids.insert(q.id);
    ports.insert(q.port);
    EXPECT_GE(q.port, 1024);
  }
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_GT(ports.size(), 1u);
}

// A server that never answers one name: that lookup ends at its deadline,
// asked afresh meanwhile; a lost question for another name is asked again
// and answered, and lookups started later end long before.
TEST(Resolver, SilenceEndsAtTheDeadlineWithoutHoldingUpOthers) {
  const Address4 address{127, 0, 92, 40};
  ScriptedDnsServer server(address, R"({"zone": "test", "records": [["host.test", "A", "127.0.0.30"],
      ["other.test", "MX", 5, "host.test"]], "silent": ["silent.test"], "drop_first": 1})");
  ASSERT_TRUE(server.Ready());
  Loop loop(server, 200, 1500);
  dns::LookupId lost = loop.resolver.Start(LookupKind::kA, "host.test");
  dns::LookupId silent = loop.resolver.Start(LookupKind::kMailExchangers, "silent.test");
  platform::SleepMs(100);
  dns::LookupId other = loop.resolver.Start(LookupKind::kMailExchangers, "other.test");
  for (auto end = Clock::now() + std::chrono::seconds(10);
       Clock::now() < end && !(loop.results.count(lost) && loop.results.count(other));)
    loop.Pass();
  ASSERT_TRUE(loop.results.count(lost) && loop.results.count(other));
  EXPECT_FALSE(loop.results.count(silent)) << "the silent lookup ended before the answered ones";
  ASSERT_TRUE(loop.Run());
  EXPECT_EQ(loop.results[lost].addresses, (std::vector<Address4>{{127, 0, 0, 30}}));
  EXPECT_EQ(loop.results[other].exchangers.AsText(), "host.test. [127.0.0.30]");
  EXPECT_EQ(loop.results[silent].status, Status::kTimedOut);
  EXPECT_EQ(loop.results[silent].detail, "No answer from the DNS server 127.0.92.40 within 1.5 s.");
  std::set<uint16_t> silentIds;
  for (const auto& q : server.Questions())
    if (q.name == "silent.test") silentIds.insert(q.id);
  EXPECT_GE(silentIds.size(), 4u);  // asked afresh after every 200 ms wait
  EXPECT_EQ(server.CountFor("host.test", "A"), 2u);
}

// A server slower than the wait per question: the questions asked afresh
// meanwhile do not shut the earlier ones' answers out.
TEST(Resolver, ASlowServerIsHeard) {
  const Address4 address{127, 0, 92, 45};
  ScriptedDnsServer server(address, R"({"zone": "test", "records": [["host.test", "A", "127.0.0.30"]],
      "delay_ms": 400})");
  ASSERT_TRUE(server.Ready());
  Loop loop(server, 150, 3000);
  dns::LookupResult result = loop.Lookup(LookupKind::kA, "host.test");
  EXPECT_EQ(result.addresses, (std::vector<Address4>{{127, 0, 0, 30}}));
  EXPECT_GE(server.Questions().size(), 2u);
}

// A thousand junk datagrams a second at the question's port, from the
// server's own address and port and from another: the answer that comes
// after them is taken at once.
TEST(Resolver, JunkDoesNotDelayAnAnsweredLookup) {
  const Address4 address{127, 0, 92, 50};
  ScriptedDnsServer server(address, R"({"zone": "test", "records": [["host.test", "A", "127.0.0.30"]],
      "delay_ms": 300, "junk": {"rate": 1000, "seconds": 5}})");
  ASSERT_TRUE(server.Ready());
  Loop loop(server, 3000, 30000);
  auto start = Clock::now();
  dns::LookupResult result = loop.Lookup(LookupKind::kA, "host.test");
  EXPECT_EQ(result.addresses, (std::vector<Address4>{{127, 0, 0, 30}}));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));  // the answer came after 300 ms
  EXPECT_GT(loop.resolver.Stats().dropped, 20u);
  EXPECT_EQ(server.Questions().size(), 1u);
}

TEST(Resolver, OutcomesAreKeptAndLookupsUnderWayShareTheirQuestions) {
  ScriptedDnsServer server(kOutcomes, OutcomesZone());
  ASSERT_TRUE(server.Ready());
  Loop loop(server);
  std::vector<dns::LookupId> together;
  for (int i = 0; i < 50; ++i) together.push_back(loop.resolver.Start(LookupKind::kMailExchangers, "mx.test"));
  dns::LookupId cancelled = loop.resolver.Start(LookupKind::kMailExchangers, "mx.test");
  loop.resolver.Cancel(cancelled);
  ASSERT_TRUE(loop.Run());
  for (dns::LookupId id : together) EXPECT_EQ(loop.results[id].exchangers.Count(), 2u);
  EXPECT_FALSE(loop.results.count(cancelled));
  for (const char* name : {"mx.test", "fail.test", "missing.test"})
    for (int i = 0; i < 3; ++i) loop.Lookup(LookupKind::kMailExchangers, name);
  EXPECT_EQ(server.CountFor("mx.test", "MX"), 1u);
  EXPECT_EQ(server.CountFor("a.mx.test", "A"), 1u);
  EXPECT_EQ(server.CountFor("fail.test", "MX"), 1u);     // a failure is kept for minutes
  EXPECT_EQ(server.CountFor("missing.test", "MX"), 1u);  // NXDOMAIN for its SOA's minimum
  EXPECT_GT(loop.resolver.Stats().cacheHits, 0u);
}

// A parent server refers below itself: once with the child's address (glue),
// once naming a name server whose address must be looked up first.
TEST(Resolver, ReferralsAreFollowedWithAndWithoutAddresses) {
  const Address4 parentAddress{127, 0, 92, 60};
  const Address4 childAddress{127, 0, 92, 63};
  ScriptedDnsServer parent(parentAddress, R"({"zone": "test", "records": [
      ["sub.test", "NS", "ns.sub.test"], ["ns.sub.test", "A", "127.0.92.63"], ["far.test", "NS", "ns.sub.test"]]})");
  ASSERT_TRUE(parent.Ready());
  ScriptedDnsServer child(childAddress, R"({"zone": ["sub.test", "far.test"], "records": [
      ["ns.sub.test", "A", "127.0.92.63"], ["mx.sub.test", "A", "127.0.0.40"], ["far.test", "MX", 10, "mx.sub.test"]]})",
                          parent.Port());
  ASSERT_TRUE(child.Ready());
  Loop loop(parent);
  EXPECT_EQ(loop.Lookup(LookupKind::kA, "mx.sub.test").addresses, (std::vector<Address4>{{127, 0, 0, 40}}));
  dns::LookupResult far = loop.Lookup(LookupKind::kMailExchangers, "far.test");
  EXPECT_EQ(far.status, Status::kFound) << far.detail;
  EXPECT_EQ(far.exchangers.AsText(), "mx.sub.test. [127.0.0.40]");
  EXPECT_EQ(child.CountFor("far.test", "MX"), 1u);
  EXPECT_EQ(parent.CountFor("far.test", "MX"), 1u);
}

TEST(Resolver, WithoutAServerEveryLookupFailsAtOnce) {
  platform::SocketEvents events;
  dns::Resolver resolver(events, dns::ResolverOptions{});
  dns::LookupId id = resolver.Start(LookupKind::kMailExchangers, "example.test");
  EXPECT_EQ(resolver.NextDueMs(), 0u);
  std::vector<dns::LookupResult> results = resolver.TakeFinished();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, id);
  EXPECT_EQ(results[0].status, Status::kServerFailure);
  EXPECT_EQ(results[0].detail, "No DNS server is configured.");
  EXPECT_FALSE(resolver.Busy());
}

TEST(DnsServerAddress, ResolvConfFirstIPv4Nameserver) {
  EXPECT_EQ(platform::ParseResolvConfNameserver("# local\nsearch x\nnameserver ::1\nnameserver 127.0.0.53\n"
                                                "nameserver 127.0.0.1\n"),
            (Address4{127, 0, 0, 53}));
  EXPECT_EQ(platform::ParseResolvConfNameserver("nameserver fe80::1\n"), Address4{});
  platform::SocketAddress gateway;
  gateway.address = {127, 0, 0, 9};
  EXPECT_EQ(dns::DnsServerAddress(gateway), gateway.address);
}

}  // namespace
