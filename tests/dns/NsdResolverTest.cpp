// The resolver against a real authoritative DNS server on loopback: a parent
// zone "test." on one address delegates "example.test." to a second server
// on another. Zones hold loopback addresses only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "dns/Resolver.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "queue/QueueFiles.h"
#include "queue/Routing.h"

namespace fs = std::filesystem;
using dns::Address4;

namespace {

constexpr char kNsd[] = "/usr/sbin/nsd";
const Address4 kParent{127, 0, 53, 1};
const Address4 kChild{127, 0, 53, 2};
const Address4 kSilent{127, 0, 53, 3};  // nothing listens there

constexpr char kParentZone[] = R"($ORIGIN test.
$TTL 3600
@ IN SOA ns.test. admin.test. 1 3600 600 86400 3600
@ IN NS ns.test.
ns IN A 127.0.53.1
example IN NS ns.example.test.
ns.example IN A 127.0.53.2
)";

constexpr char kChildZone[] = R"($ORIGIN example.test.
$TTL 3600
@ IN SOA ns admin 1 3600 600 86400 3600
@ IN NS ns
ns IN A 127.0.53.2
@ IN MX 20 mx2
@ IN MX 10 mx1
@ IN MX 30 mx3.elsewhere.test.
mx1 IN A 127.0.0.11
mx2 IN A 127.0.0.12
)";

// One nsd in the foreground on address:53, serving one zone; stopped with
// SIGTERM (which also ends its helper processes) and reaped.
class Nsd {
 public:
  Nsd(const std::string& dir, const Address4& address, const std::string& zone, const std::string& text) {
    std::string base = dir + zone;
    std::ofstream(base + "zone") << text;
    std::ofstream(base + "conf") << "server:\n  ip-address: " << dns::DottedAddress(address)
                                 << "\n  port: 53\n  username: \"\"\n  chroot: \"\"\n  database: \"\"\n"
                                 << "  zonesdir: \"" << dir << "\"\n  pidfile: \"" << base << "pid\"\n"
                                 << "  xfrdfile: \"" << base << "xfrd\"\n  zonelistfile: \"" << base << "list\"\n"
                                 << "  logfile: \"" << base << "log\"\n  server-count: 1\n  do-ip6: no\n"
                                 << "remote-control:\n  control-enable: no\n"
                                 << "zone:\n  name: \"" << zone << "\"\n  zonefile: \"" << base << "zone\"\n";
    process_ = platform::ChildProcess::Spawn(kNsd, {kNsd, "-d", "-c", base + "conf"});
  }
  ~Nsd() {
    if (!process_) return;
    platform::SendSignal(process_->Pid(), platform::Signal::Quit);
    process_->Wait(5000);
  }
  bool Started() const { return process_.has_value(); }

 private:
  std::optional<platform::ChildProcess> process_;
};

// Sends an MX query for name and parses the answer, waiting at most 200 ms.
int32_t AskOnce(const Address4& server, const std::string& name, dns::TMXAddressList& list) {
  platform::Socket socket = platform::Socket::CreateUdp();
  std::vector<uint8_t> query = dns::BuildQuery(dns::QueryKind::kMX, name, dns::kMXQueryId);
  platform::SocketAddress to;
  to.address = server;
  to.SetPort(53);
  socket.SendTo(query.data(), query.size(), to);
  if (!socket.WaitReadable(200)) return -1;
  std::array<uint8_t, dns::kMaxDatagram> answer;
  platform::SocketAddress from;
  long got = socket.ReceiveFrom(answer.data(), answer.size(), from);
  if (got < 0) return -1;
  Address4 referral;
  return dns::ParseMXAnswer(std::span<const uint8_t>(answer.data(), static_cast<size_t>(got)), name, list,
                            referral, [] { return false; });
}

class NsdResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(kNsd)) << "nsd is missing: scripts/deps.sh test installs it";
    char pattern[] = "/tmp/kest-nsd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/";
    parent_ = new Nsd(dir_, kParent, "test.", kParentZone);
    child_ = new Nsd(dir_, kChild, "example.test.", kChildZone);
    ASSERT_TRUE(parent_->Started() && child_->Started());
    // Ready once both answer (a referral and the exchangers).
    for (int i = 0; i < 50; ++i) {
      dns::TMXAddressList list;
      if (AskOnce(kParent, "example.test", list) == dns::kReferral &&
          AskOnce(kChild, "example.test", list) == dns::kMXFound)
        return;
      platform::SleepMs(100);
    }
    FAIL() << "nsd did not answer; see " << dir_;
  }
  static void TearDownTestSuite() {
    delete child_;
    delete parent_;
    fs::remove_all(dir_);
  }
  static std::string dir_;
  static Nsd* parent_;
  static Nsd* child_;
  dns::DnsResolver resolver_{dns::ResolverOptions{100, dns::kDnsPort}};
};
std::string NsdResolverTest::dir_;
Nsd* NsdResolverTest::parent_ = nullptr;
Nsd* NsdResolverTest::child_ = nullptr;

TEST_F(NsdResolverTest, MXThroughAReferralInTheServersOrderWithAddresses) {
  dns::TMXAddressList direct;
  ASSERT_EQ(AskOnce(kChild, "example.test", direct), dns::kMXFound);
  ASSERT_EQ(direct.Count(), 3u);

  dns::TMXAddressList list;
  EXPECT_EQ(resolver_.ResolveMX("example.test", dns::DottedAddress(kParent), list), dns::kMXFound);
  ASSERT_EQ(list.Count(), 3u);
  for (size_t i = 0; i < list.Count(); ++i) {
    EXPECT_EQ(list.Items(i).HostName, direct.Items(i).HostName);
    EXPECT_EQ(list.Items(i).Preference, 0);
    Address4 expected{};  // the exchanger outside the child zone has no address there
    if (list.Items(i).HostName == "mx1.example.test.") expected = {127, 0, 0, 11};
    if (list.Items(i).HostName == "mx2.example.test.") expected = {127, 0, 0, 12};
    EXPECT_EQ(list.Items(i).Address, expected) << list.Items(i).HostName;
  }
}

TEST_F(NsdResolverTest, MissingDomainAndSilentServerGiveAnEmptyList) {
  for (const auto& [domain, server] : {std::pair{"nothere.test", kParent}, std::pair{"missing.example.test", kParent},
                                       std::pair{"example.test", kSilent}}) {
    dns::TMXAddressList list;
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(resolver_.ResolveMX(domain, dns::DottedAddress(server), list), dns::kMXFound) << domain;
    EXPECT_TRUE(list.Empty()) << domain;
    // Three passes of ten 100 ms waits and the drains, well within a query's 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << domain;
  }
}

TEST_F(NsdResolverTest, RouteEntryUsesTheExchangersAsCandidates) {
  queue::TCachedAddressList cache;
  dns::TMXAddressList mx;
  queue::RoutingContext context{cache, resolver_, kParent, mx};
  queue::QueueRecord record;
  record.Destination.Set("someone@example.test");
  queue::Route route = queue::RouteEntry(record, context);
  EXPECT_FALSE(route.Failed);
  EXPECT_EQ(route.Current, Address4{});
  ASSERT_EQ(route.Candidates.size(), mx.Count());
  for (size_t i = 0; i < mx.Count(); ++i) EXPECT_EQ(route.Candidates[i], mx.Items(i).Address);
}

}  // namespace
