// The MX resolver: asks one starting DNS server without recursion over UDP,
// follows referrals itself, and fills a TMXAddressList with the exchangers of
// a domain and one IPv4 address each. It does not use the system resolver.
//
// One object per thread that resolves (the queue thread owns one); it keeps
// one UDP socket for its lifetime. Every lookup blocks: up to ten waits per
// query (the query is sent again after every second wait), referrals up to
// five levels deep, ten A lookups per exchanger, three passes of the whole
// MX lookup.
//
// Answers are taken only from the address and port the query went to, and
// only when they carry the ID of the query sent last; anything else (late
// answers to earlier queries, forged datagrams) is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "dns/DnsPacket.h"
#include "dns/MXAddressList.h"
#include "platform/Net.h"
#include "platform/Socket.h"

namespace dns {

inline constexpr uint32_t kAnswerWaitMs = 3000;
inline constexpr int kAnswerWaits = 10;
inline constexpr uint32_t kDrainPauseMs = 100;
inline constexpr int kMaxReferralDepth = 5;
inline constexpr int kResolvePasses = 3;
inline constexpr int kAddressTries = 10;
inline constexpr uint16_t kDnsPort = 53;
// Names the environment variable through which test instances shorten the
// wait per query (milliseconds, 1..3000); it can never lengthen it.
inline constexpr char kWaitEnvironment[] = "KEST_DNS_WAIT_MS";

struct ResolverOptions {
  uint32_t waitMs = kAnswerWaitMs;  // one of the ten waits of a query
  uint16_t port = kDnsPort;         // of every server asked
};
// The defaults, with the wait taken from KEST_DNS_WAIT_MS when it is shorter.
ResolverOptions DefaultResolverOptions();

// The DNS server to start from: the gateway setting when it is not 0.0.0.0,
// else the first IPv4 nameserver of /etc/resolv.conf, else the default
// gateway of the routing table. Logs "Gateway found at " + the address.
Address4 DnsServerAddress(const platform::SocketAddress& gatewaySetting);

class DnsResolver {
 public:
  explicit DnsResolver(ResolverOptions options = DefaultResolverOptions());
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  // Fills list (which the caller clears first) with the exchangers of domain,
  // starting at the server whose dotted address is serverText. kMXFound when
  // exchangers were found; callers look only at whether list is empty.
  int32_t ResolveMX(std::string_view domain, std::string_view serverText, TMXAddressList& list);
  // One MX lookup at server, following referrals from depth up to 5, then
  // A lookups of every exchanger at the server that gave the answer.
  int32_t LookupMX(std::string_view domain, const Address4& server, TMXAddressList& list, int depth);
  // One A lookup, following referrals; kAFound sets address.
  int32_t LookupA(std::string_view name, const Address4& server, int depth, Address4& address);

 private:
  void EnsureDnsSocket();
  void DrainDnsSocket();
  void SendQuery(QueryKind kind, std::string_view name, const Address4& server);
  // The query, then up to ten waits for its answer; true when one came (its
  // bytes are answer_).
  bool AwaitAnswer(QueryKind kind, std::string_view name, const Address4& server);
  bool ReceiveMatching(const Address4& server);
  bool Coin();

  ResolverOptions options_;
  bool initialised_ = false;
  platform::Socket socket_;
  std::array<uint8_t, 2> lastQueryId_{};
  std::array<uint8_t, kMaxDatagram> buffer_{};
  std::span<const uint8_t> answer_;
  std::mt19937 random_;
};

}  // namespace dns
