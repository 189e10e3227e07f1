// The DNS resolver of one thread, as an asynchronous service: a lookup is
// started and returns at once, and its result is collected later in the
// owner's loop. The resolver's sockets live in the owner's socket-event
// object, so one wait covers them together with the owner's other sockets
// and events, and the resolver's deadlines shorten that wait:
//
//   dns::Resolver resolver(events, options);   // events: the loop's SocketEvents
//   dns::LookupId id = resolver.Start(dns::LookupKind::kTXT, "_dmarc.example.com");
//   for (;;) {
//     events.Wait(..., std::min(loopWaitMs, resolver.NextDueMs()));
//     resolver.Service();                      // after every wait
//     for (dns::LookupResult& r : resolver.TakeFinished()) ...   // by r.id
//   }
//
// Questions cannot be answered blindly (RFC 5452): each one gets a fresh
// random ID and leaves from a fresh socket on a random port, both from the
// kernel's cryptographic generator; only a response from the server's
// address and DNS port, with that ID and the same question, is taken.
// Anything else is dropped and counted while the lookup goes on waiting;
// nothing ever sleeps, so a flood of datagrams costs only the time to read
// and drop them. A failure of the address or the ID check is not logged: a
// flood would fill the log.
//
// A resolution starts at the configured server with recursion desired (a
// recursive server answers whole; an authoritative one answers or refers)
// and follows referrals and aliases itself, looking up name servers that
// came without addresses. Each lookup has one deadline for all of its
// questions; a question left unanswered for questionWaitMs is asked afresh
// (new ID, new port), at the next server when a referral named several,
// while the last few questions stay open for a late answer. An answer cut
// short (TC) is asked again over TCP.
//
// Outcomes are kept: records by their TTL (at most a day), NXDOMAIN and no
// data by their SOA (at most an hour), failures for failureCacheMs, in a
// cache of bounded size; lookups of one name under way at the same time
// share their questions. So 2,000 entries for one domain ask once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dns/AnswerCache.h"
#include "dns/DnsPacket.h"
#include "dns/Lookup.h"
#include "dns/MXAddressList.h"
#include "platform/Net.h"
#include "platform/Socket.h"

namespace dns {

inline constexpr uint16_t kDnsPort = 53;
inline constexpr uint32_t kQuestionWaitMs = 3000;
inline constexpr uint32_t kLookupDeadlineMs = 30000;
inline constexpr uint32_t kFailureCacheMs = 5 * 60 * 1000;
inline constexpr size_t kCacheEntries = 10000;
// Names the environment variable through which test instances shorten the
// wait per question (milliseconds, 1..3000) and with it the deadline of a
// lookup (ten waits); it can never lengthen them.
inline constexpr char kWaitEnvironment[] = "KEST_DNS_WAIT_MS";
inline constexpr uint32_t kWaitsPerDeadline = 10;

struct ResolverOptions {
  Address4 server{};                          // where resolutions start; 0.0.0.0 fails every lookup
  uint16_t port = kDnsPort;                   // of every server asked
  uint32_t questionWaitMs = kQuestionWaitMs;  // before a question is asked afresh
  uint32_t deadlineMs = kLookupDeadlineMs;    // one lookup, whole
  uint32_t failureCacheMs = kFailureCacheMs;  // failed outcomes are kept this long
  size_t cacheEntries = kCacheEntries;
};
// The defaults, with the waits shortened by KEST_DNS_WAIT_MS.
ResolverOptions DefaultResolverOptions();

// The DNS server to start from: the gateway setting when it is not 0.0.0.0,
// else the first IPv4 nameserver of /etc/resolv.conf, else the default
// gateway of the routing table. Logs "Gateway found at " + the address.
Address4 DnsServerAddress(const platform::SocketAddress& gatewaySetting);

struct ResolverStats {
  uint64_t questions = 0;     // sent over UDP
  uint64_t tcpQuestions = 0;  // asked again over TCP
  uint64_t answers = 0;       // responses taken
  uint64_t dropped = 0;       // datagrams and messages that answered nothing asked
  uint64_t cacheHits = 0;
};

class Resolver {
 public:
  Resolver(platform::SocketEvents& events, ResolverOptions options);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Starts a lookup; its result comes from TakeFinished (at the latest
  // after the deadline), also when it could be answered at once.
  LookupId Start(LookupKind kind, std::string_view name);
  // The lookup's result will not be given.
  void Cancel(LookupId id);
  // After every wait of the owner's loop: takes the answers that came,
  // asks afresh where a wait is over, ends lookups past their deadline.
  void Service();
  // Milliseconds until Service has something to do by time alone; 0 when
  // results wait; platform::kInfinite when nothing is under way.
  uint32_t NextDueMs() const;
  std::vector<LookupResult> TakeFinished();
  // Lookups under way or results not yet taken.
  bool Busy() const;

  const ResolverStats& Stats() const { return stats_; }
  const ResolverOptions& Options() const { return options_; }

 private:
  struct Question;
  struct Task;
  struct MailLookup;
  struct Waiter {
    enum class Kind : uint8_t { kLookup, kMail, kTask };
    Kind kind;
    uint64_t id;  // the lookup, the mail lookup's serial or the task's serial
  };
  struct Delivery {
    Waiter waiter;
    RecordType type;
    std::string name;  // absolute, as the task was asked
    std::shared_ptr<const Outcome> outcome;
  };

  void StartTask(RecordType type, const std::string& name, Waiter waiter, int depth);
  void Ask(Task& t);
  void AskOverTcp(Task& t, const Address4& server);
  void Poll(Task& t);
  bool ReadDatagrams(Task& t, Question& q);
  bool PollTcp(Task& t, Question& q, uint32_t found);
  void Act(Task& t, const Question& q, const Message& message);
  void FailedAt(Task& t, const Address4& server, Status status, const std::string& detail);
  bool Step(Task& t);
  void LookUpNameServer(Task& t);
  void NameServerFound(uint64_t serial, const Outcome& outcome);
  void EndTask(Task& t, Outcome outcome, uint32_t keepMs);
  void EndTimedOut(Task& t);

  void StartMail(const std::string& domain, LookupId id);
  void MailProgress(uint64_t serial, RecordType type, const std::string& name, const Outcome& outcome);
  void TakeExchangers(MailLookup& m, const std::vector<Record>& records);
  void EndMail(MailLookup& m, Status status, const std::string& detail);
  void MailDeadlines();

  void Give(LookupId id, Status status, const std::string& detail, const std::vector<Record>& records = {});
  // Hands out the outcomes settled since the last call; never from inside
  // the code that settled them, so no step runs inside another.
  void Settle();
  platform::Socket OpenUdp(const Address4& server);
  // A random ID that none of the last kRecentIds questions carried.
  uint16_t FreshId();
  std::string NoAnswerText(const Address4& server) const;

  platform::SocketEvents& events_;
  ResolverOptions options_;
  AnswerCache cache_;
  std::map<uint64_t, std::unique_ptr<Task>> tasks_;
  std::unordered_map<std::string, uint64_t> taskByKey_;
  std::map<uint64_t, std::unique_ptr<MailLookup>> mails_;
  std::unordered_map<std::string, uint64_t> mailByDomain_;
  std::unordered_map<LookupId, LookupResult> started_;  // results not yet given, by lookup
  std::deque<Delivery> deliveries_;
  std::vector<LookupResult> finished_;
  uint64_t nextSerial_ = 0;
  LookupId nextId_ = 0;
  std::vector<uint8_t> buffer_;
  static constexpr size_t kRecentIds = 256;
  std::array<uint16_t, kRecentIds> recentIds_{};
  size_t idsGiven_ = 0;
  ResolverStats stats_;
};

// For programs and tests without a loop of their own: one lookup on a
// resolver of its own, waited for.
LookupResult LookupAndWait(LookupKind kind, std::string_view name, const ResolverOptions& options);

}  // namespace dns
