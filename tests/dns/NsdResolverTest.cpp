// The resolver against a real authoritative DNS server on loopback: a parent
// zone "test." on one address delegates "example.test." to a second server
// on another. Zones hold loopback addresses only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "dns/Resolver.h"
#include "dns/Response.h"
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
// Nothing listens here, so questions to it go unanswered; the timeout case relies on that.
const Address4 kSilent{127, 0, 53, 3};  // nothing listens there

// The parent delegates "example" and carries the glue A record for ns.example.test, so its
// referral already holds the child server's address.
constexpr char kParentZone[] = R"($ORIGIN test.
$TTL 3600
@ IN SOA ns.test. admin.test. 1 3600 600 86400 3600
@ IN NS ns.test.
ns IN A 127.0.53.1
example IN NS ns.example.test.
ns.example IN A 127.0.53.2
)";

// The MX records are listed as 20, 10, 30 so that the test can see them sorted. mx3 lies under
// elsewhere.test., which neither zone holds, so its address lookup ends in NXDOMAIN.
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
    // Every file is named by the directory plus the zone name, such as ".../test.conf", so two
    // servers can share one directory. The configuration binds only the given address on port 53,
    // turns off user switching, chroot, the database, IPv6 and remote control, and runs a single
    // server process.
    std::string base = dir + zone;
    std::ofstream(base + "zone") << text;
    std::ofstream(base + "conf") << "server:\n  ip-address: " << dns::DottedAddress(address)
                                 << "\n  port: 53\n  username: \"\"\n  chroot: \"\"\n  database: \"\"\n"
                                 << "  zonesdir: \"" << dir << "\"\n  pidfile: \"" << base << "pid\"\n"
                                 << "  xfrdfile: \"" << base << "xfrd\"\n  zonelistfile: \"" << base << "list\"\n"
                                 << "  logfile: \"" << base << "log\"\n  server-count: 1\n  do-ip6: no\n"
                                 << "remote-control:\n  control-enable: no\n"
                                 << "zone:\n  name: \"" << zone << "\"\n  zonefile: \"" << base << "zone\"\n";
    // -d keeps nsd in the foreground, so the spawned child is the server itself. An empty result
    // leaves Started false.
    process_ = platform::ChildProcess::Spawn(kNsd, {kNsd, "-d", "-c", base + "conf"});
  }
  ~Nsd() {
    // A server that never spawned has nothing to signal or wait for.
    if (!process_) return;
    // The code sends platform::Signal::Quit, then waits on the process so that it is reaped before
    // the suite removes the directory.
    platform::SendSignal(process_->Pid(), platform::Signal::Quit);
    process_->Wait(5000);
  }
  bool Started() const { return process_.has_value(); }

 private:
  std::optional<platform::ChildProcess> process_;
};

// Sends an MX question for name and judges the answer, waiting at most 200 ms.
std::optional<dns::Verdict::Kind> AskOnce(const Address4& server, const std::string& name) {
  platform::Socket socket = platform::Socket::CreateUdp();
  // Fixed ID 7 and a fully qualified name. The answer is checked against both.
  std::vector<uint8_t> query = dns::BuildQuery(7, name + ".", dns::RecordType::kMX);
  platform::SocketAddress to;
  to.address = server;
  to.SetPort(53);
  socket.SendTo(query.data(), query.size(), to);
  // Silence, a receive error, an unparsable answer or one that answers another question all give
  // nullopt. The caller treats nullopt as "not ready yet".
  if (!socket.WaitReadable(200)) return std::nullopt;
  std::array<uint8_t, 4096> answer;
  platform::SocketAddress from;
  long got = socket.ReceiveFrom(answer.data(), answer.size(), from);
  if (got < 0) return std::nullopt;
  std::optional<dns::Message> message = dns::ParseMessage(std::span<const uint8_t>(answer.data(), static_cast<size_t>(got)));
  if (!message || !dns::AnswersQuestion(*message, 7, name + ".", dns::RecordType::kMX)) return std::nullopt;
  return dns::Judge(*message, name + ".", dns::RecordType::kMX, "", false).kind;
}

// A short wait per question inside a 2-second deadline keeps the silent-server case quick.
dns::ResolverOptions OptionsFor(const Address4& server) {
  dns::ResolverOptions options;
  options.server = server;
  options.questionWaitMs = 100;
  options.deadlineMs = 2000;
  return options;
}

class NsdResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(kNsd)) << "nsd is missing: scripts/deps.sh test installs it";
    char pattern[] = "/tmp/kest-nsd-XXXXXX";
    // mkdtemp fills the XXXXXX in place with a unique directory name.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = std::string(pattern) + "/";
    parent_ = new Nsd(dir_, kParent, "test.", kParentZone);
    child_ = new Nsd(dir_, kChild, "example.test.", kChildZone);
    ASSERT_TRUE(parent_->Started() && child_->Started());
    // Ready once both answer (a referral and the exchangers).
    for (int i = 0; i < 50; ++i) {
      if (AskOnce(kParent, "example.test") == dns::Verdict::Kind::kReferral &&
          AskOnce(kChild, "example.test") == dns::Verdict::Kind::kRecords)
        return;
      platform::SleepMs(100);
    }
    FAIL() << "nsd did not answer; see " << dir_;
  }
  static void TearDownTestSuite() {
    // Both servers are stopped before their files are removed.
    delete child_;
    delete parent_;
    fs::remove_all(dir_);
  }
  static std::string dir_;
  static Nsd* parent_;
  static Nsd* child_;
};
std::string NsdResolverTest::dir_;
Nsd* NsdResolverTest::parent_ = nullptr;
Nsd* NsdResolverTest::child_ = nullptr;

TEST_F(NsdResolverTest, MXThroughAReferralByPreferenceWithAddresses) {
  // The lookup starts at the parent, so it must follow the referral by its glue to reach the
  // child.
  dns::LookupResult result = dns::LookupAndWait(dns::LookupKind::kMailExchangers, "example.test", OptionsFor(kParent));
  EXPECT_EQ(result.status, dns::Status::kFound) << result.detail;
  // The exchanger outside the child zone has no address anywhere.
  EXPECT_EQ(result.exchangers.AsText(),
            "mx1.example.test. [127.0.0.11], mx2.example.test. [127.0.0.12], mx3.elsewhere.test. [0.0.0.0]");
  ASSERT_EQ(result.exchangers.Count(), 3u);
  // Preference 10 comes first although the zone lists 20 first.
  EXPECT_EQ(result.exchangers.Items(0).Preference, 10);
  EXPECT_EQ(result.exchangers.Items(2).Problem, "The name does not exist (NXDOMAIN).");
  // The A lookup also passes through the referral.
  dns::LookupResult a = dns::LookupAndWait(dns::LookupKind::kA, "mx2.example.test", OptionsFor(kParent));
  EXPECT_EQ(a.addresses, (std::vector<Address4>{{127, 0, 0, 12}}));
}

TEST_F(NsdResolverTest, MissingDomainsAndASilentServer) {
  struct Case {
    const char* domain;
    Address4 server;
    dns::Status status;
  } cases[] = {
      {"nothere.test", kParent, dns::Status::kNoSuchDomain},
      {"missing.example.test", kParent, dns::Status::kNoSuchDomain},  // said by the child, after the referral
      {"example.test", kSilent, dns::Status::kTimedOut},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    dns::LookupResult result = dns::LookupAndWait(dns::LookupKind::kMailExchangers, c.domain, OptionsFor(c.server));
    EXPECT_EQ(result.status, c.status) << c.domain << ": " << result.detail;
    EXPECT_TRUE(result.exchangers.Empty()) << c.domain;
    // Every case, including silence under the 2000 ms deadline, must end well within 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.domain;
  }
}

TEST_F(NsdResolverTest, RouteFromTheLookupUsesTheExchangersAddresses) {
  dns::LookupResult result = dns::LookupAndWait(dns::LookupKind::kMailExchangers, "example.test", OptionsFor(kParent));
  queue::Route route = queue::RouteFromLookup("someone@example.test", result, true);
  EXPECT_FALSE(route.Failed);
  // mx3 has no address, so it adds no candidate. The candidates follow preference order.
  EXPECT_EQ(route.Candidates, (std::vector<Address4>{{127, 0, 0, 11}, {127, 0, 0, 12}}));
}

}  // namespace
