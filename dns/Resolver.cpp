/*
 * Runs DNS lookups as a state machine driven by the owner's loop. Start makes each lookup either a
 * Task, which is shared by every waiter of one type and name and answered from the cache when it
 * can be, or a MailLookup, which starts MX and A tasks. A task sends Questions over UDP, or over
 * TCP after truncation. Service polls their sockets, passes answers to Act, asks afresh when a
 * wait ends and times tasks out by tick count. Ended tasks are cached and queued as deliveries,
 * and Settle hands these out later to lookups, mail lookups and waiting tasks.
 */
#include "dns/Resolver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/Log.h"
#include "dns/Response.h"
#include "platform/Clock.h"
#include "platform/Random.h"

namespace dns {

// One question sent for a task: the socket it left on, and the ID and server that an answer must
// match.
struct Resolver::Question {
  platform::Socket socket;
  bool tcp = false;
  std::vector<uint8_t> output;  // TCP: what is still to be sent
  TcpFrameReader input;         // TCP: what came so far
  uint16_t id = 0;
  Address4 server{};
  // Set to the earlier of now plus questionWaitMs and the task's deadline, so no wait runs past
  // the deadline.
  uint32_t waitUntil = 0;  // then it is asked afresh
};

// One name and type being resolved, for every lookup that wants it.
struct Resolver::Task {
  // Key in tasks_ and the id a kTask waiter carries; drawn from the same counter as mail lookup
  // serials.
  uint64_t serial = 0;
  // QuestionKey of the type and the name first asked; it indexes taskByKey_ and the cache.
  std::string key;
  RecordType type = RecordType::kA;
  std::string asked;  // absolute, as started
  std::string name;   // asked now, after aliases
  std::string zone;   // of the servers asked; "" for the starting server
  std::vector<Address4> servers;
  // Example: with servers A and B, questions go to A, B, A and so on, because Ask takes next
  // modulo the count.
  size_t next = 0;    // counts the questions; picks the server
  // Counted by Step for each alias and referral; past kMaxSteps the task ends as a server failure.
  int steps = 0;
  int depth = 0;      // 1 for a name server's address wanted by another task
  uint32_t deadline = 0;
  // Lowered to each alias's TTL in turn, so a final answer is kept no longer than the shortest
  // alias on its chain.
  uint32_t aliasTtl = kNoNegativeTtl;
  // Named in the text of a timeout.
  Address4 lastServer{};
  // The questions asked for the name now, the last one newest: an answer
  // to an earlier one is as good, however late it comes.
  std::vector<std::unique_ptr<Question>> questions;
  std::vector<std::string> nameServers;  // a referral without addresses: the names still to try
  // Set while a kTask waiter for a name server's address is out; NameServerFound ignores outcomes
  // that arrive while it is clear.
  bool waitingForNameServer = false;
  // Every lookup, mail lookup or task that gets this task's outcome when it ends.
  std::vector<Waiter> waiters;
};

// The mail exchangers of a domain: the MX records, then the address of
// each exchanger; without MX records, the domain's own address.
struct Resolver::MailLookup {
  // kExchangers waits for the MX task, kAddresses for the exchangers' A tasks, and kOwnAddress for
  // the domain's own A task.
  enum class Phase { kExchangers, kAddresses, kOwnAddress };
  uint64_t serial = 0;
  std::string domain;  // absolute
  Phase phase = Phase::kExchangers;
  uint32_t deadline = 0;
  TMXAddressList list;
  // Items that still have neither addresses nor a problem; the lookup ends when this reaches zero.
  size_t unresolved = 0;
  // True when the domain's own address stands in for missing MX records.
  bool implicit = false;
  std::vector<LookupId> waiters;
};

namespace {

// Referrals, aliases and name server lookups of one resolution.
constexpr int kMaxSteps = 16;
// Name server address lookups inside one another.
constexpr int kMaxDepth = 2;
// Datagrams read from one socket per Service: a flood takes turns with
// everything else the owner's loop does.
constexpr size_t kDatagramsPerService = 64;
// Questions of one name kept open for their answers.
constexpr size_t kQuestionsKept = 3;
// Large enough for any UDP datagram and for every TCP read.
constexpr size_t kReceiveSize = 65536;
// Random source ports below this are drawn again.
constexpr uint16_t kLowestPort = 1024;
constexpr int kPortTries = 8;
// One day, the longest time any outcome is cached.
constexpr uint32_t kMaxKeepMs = 24u * 3600 * 1000;
constexpr uint32_t kMaxNegativeKeepMs = 3600u * 1000;
constexpr uint32_t kNegativeKeepWithoutSoaMs = 5u * 60 * 1000;

constexpr char kGatewayFound[] = "Gateway found at ";
// The sentences of the outcomes.
constexpr char kBadNameText[] =
    "The name cannot be looked up (an empty label, a label over 63 bytes or a name over 255 bytes).";
constexpr char kNoServerText[] = "No DNS server is configured.";
constexpr char kNameMissingText[] = "The name does not exist (NXDOMAIN).";
constexpr char kDomainMissingText[] = "The domain does not exist (NXDOMAIN).";
constexpr char kNoRecordsText[] = "The name has no record of the type asked.";
constexpr char kNoMailHostText[] = "The domain has no mail exchanger (MX) and no address (A).";
constexpr char kNullMXText[] = "The domain does not accept mail (null MX).";
constexpr char kNoExchangerNameText[] = "The domain's MX records name no usable host.";
constexpr char kServerText[] = "The DNS server ";
constexpr char kServerFailureText[] = " answered SERVFAIL (server failure).";
constexpr char kRefusedText[] = " refused the question (";
constexpr char kLameText[] = " gave a referral that leads nowhere.";
constexpr char kNoAnswerText[] = "No answer from the DNS server ";
constexpr char kWithin[] = " within ";
constexpr char kTooManyStepsText[] = "Too many referrals and aliases.";
constexpr char kNoNameServerText[] = "No address for any name server of ";

// Compares 32-bit tick counts across wraparound: with at = 0xFFFFFFF0 and now = 0x10, now - at is
// 32, so at has passed. This holds while the two lie less than 2^31 ms (about 24.8 days) apart.
bool Passed(uint32_t at, uint32_t now) { return static_cast<int32_t>(now - at) >= 0; }

// Picks the earlier of two tick counts by the same signed difference, so it too stays correct
// across wraparound.
uint32_t Earlier(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0 ? a : b; }

// Draws until the port is at least 1024; about 1 draw in 64 falls below and is drawn again.
uint16_t RandomPort() {
  for (;;) {
    uint16_t port = platform::SecureRandomValue<uint16_t>();
    if (port >= kLowestPort) return port;
  }
}

// Fisher–Yates shuffle from the secure generator, so the order in which a referral's servers are
// asked cannot be foreseen.
void Shuffle(std::vector<Address4>& addresses) {
  for (size_t i = addresses.size(); i > 1; --i)
    std::swap(addresses[i - 1], addresses[platform::SecureRandomValue<uint32_t>() % i]);
}

// kA, and any value not listed, is asked as an A record.
RecordType TypeOf(LookupKind kind) {
  switch (kind) {
    case LookupKind::kAAAA:
      return RecordType::kAAAA;
    case LookupKind::kTXT:
      return RecordType::kTXT;
    case LookupKind::kPTR:
      return RecordType::kPTR;
    case LookupKind::kMailExchangers:
      return RecordType::kMX;
    case LookupKind::kA:
      break;
  }
  return RecordType::kA;
}

uint32_t KeepMs(uint32_t ttlSeconds) {
  // Clamps before multiplying so a large TTL cannot overflow: 86400 s or more gives one day, and
  // 300 s gives 300000 ms.
  return ttlSeconds >= kMaxKeepMs / 1000 ? kMaxKeepMs : ttlSeconds * 1000;
}

uint32_t NegativeKeepMs(uint32_t ttlSeconds) {
  // Without an SOA the outcome is kept five minutes; otherwise the TTL is capped at an hour, so
  // 7200 s gives 3600000 ms.
  if (ttlSeconds == kNoNegativeTtl) return kNegativeKeepWithoutSoaMs;
  return std::min(KeepMs(ttlSeconds), kMaxNegativeKeepMs);
}

std::string RcodeName(uint8_t rcode) {
  switch (rcode) {
    case kRcodeFormatError:
      return "FORMERR";
    case kRcodeNotImplemented:
      return "NOTIMP";
    case kRcodeRefused:
      return "REFUSED";
  }
  // Codes without a name read "error code N", for example 9.
  return "error code " + std::to_string(rcode);
}

std::string Seconds(uint32_t ms) {
  char text[32];
  // %g drops trailing zeros: 30000 ms reads "30 s" and 2500 ms reads "2.5 s".
  std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
  return text;
}

}  // namespace

bool IsPermanent(Status status) {
  // The outcomes that asking again would not change; server failures, refusals and timeouts are
  // not among them.
  return status == Status::kNoSuchDomain || status == Status::kNoRecords || status == Status::kNullMX ||
         status == Status::kBadName;
}

ResolverOptions DefaultResolverOptions() {
  ResolverOptions options;
  if (const char* text = std::getenv(kWaitEnvironment)) {
    long value = std::strtol(text, nullptr, 10);
    // Only 1..2999 is taken; strtol yields 0 for text that is not a number. Example: 500 gives a
    // 500 ms wait and a 5000 ms deadline.
    if (value > 0 && value < static_cast<long>(kQuestionWaitMs)) {
      options.questionWaitMs = static_cast<uint32_t>(value);
      options.deadlineMs = options.questionWaitMs * kWaitsPerDeadline;
    }
  }
  return options;
}

Address4 DnsServerAddress(const platform::SocketAddress& gatewaySetting) {
  Address4 server = gatewaySetting.address;
  if (platform::IsZeroAddress(server)) server = platform::ResolvConfNameserver();
  if (platform::IsZeroAddress(server)) server = platform::DefaultGateway();
  core::WriteLog(kGatewayFound + DottedAddress(server));
  return server;
}

Resolver::Resolver(platform::SocketEvents& events, ResolverOptions options)
    : events_(events), options_(options), cache_(options.cacheEntries), buffer_(kReceiveSize) {}

Resolver::~Resolver() = default;

// ------------------------------------------------------------- lookups

LookupId Resolver::Start(LookupKind kind, std::string_view name) {
  // IDs start at 1. The result waits in started_ until Give moves it to finished_.
  LookupId id = ++nextId_;
  LookupResult& result = started_[id];
  result.id = id;
  result.kind = kind;
  result.name = std::string(name);
  std::optional<std::string> absolute = AbsoluteName(name);
  // Every outcome goes through Give, even one known at once, so callers always collect it from
  // TakeFinished.
  if (!absolute)
    Give(id, Status::kBadName, kBadNameText);
  else if (platform::IsZeroAddress(options_.server))
    Give(id, Status::kServerFailure, kNoServerText);
  else if (kind == LookupKind::kMailExchangers)
    StartMail(*absolute, id);
  else
    StartTask(TypeOf(kind), *absolute, Waiter{Waiter::Kind::kLookup, id}, 0);
  // Delivers the cache hits that StartTask queued, so a lookup answered from the cache is already
  // finished when Start returns.
  Settle();
  return id;
}

void Resolver::Cancel(LookupId id) {
  // Once the lookup leaves started_, Give ignores it; its tasks run on for their other waiters and
  // for the cache.
  started_.erase(id);
  std::erase_if(finished_, [id](const LookupResult& r) { return r.id == id; });
}

std::vector<LookupResult> Resolver::TakeFinished() { return std::exchange(finished_, {}); }

bool Resolver::Busy() const { return !tasks_.empty() || !mails_.empty() || !finished_.empty(); }

uint32_t Resolver::NextDueMs() const {
  // A result that is waiting to be taken makes the loop come back at once.
  if (!finished_.empty()) return 0;
  uint32_t now = platform::TickCount();
  uint32_t due = platform::kInfinite;
  auto consider = [&](uint32_t at) {
    // The signed difference turns a time already passed into 0. Example: a deadline 1200 ms ahead
    // and a question wait 400 ms ahead give 400.
    int32_t left = static_cast<int32_t>(at - now);
    due = std::min(due, left <= 0 ? 0u : static_cast<uint32_t>(left));
  };
  for (const auto& [serial, t] : tasks_) {
    consider(t->deadline);
    if (!t->questions.empty()) consider(t->questions.back()->waitUntil);
  }
  for (const auto& [serial, m] : mails_) consider(m->deadline);
  return due;
}

// Copies each record into the result field for its type; PTR records with an empty host are
// skipped.
void Resolver::Give(LookupId id, Status status, const std::string& detail, const std::vector<Record>& records) {
  auto found = started_.find(id);
  if (found == started_.end()) return;  // cancelled
  LookupResult result = std::move(found->second);
  started_.erase(found);
  result.status = status;
  result.detail = detail;
  for (const Record& record : records) {
    if (record.type == static_cast<uint16_t>(RecordType::kA)) result.addresses.push_back(record.a);
    if (record.type == static_cast<uint16_t>(RecordType::kAAAA)) result.addresses6.push_back(record.aaaa);
    if (record.type == static_cast<uint16_t>(RecordType::kTXT)) result.texts.push_back(record.text);
    if (record.type == static_cast<uint16_t>(RecordType::kPTR) && !record.host.empty()) result.hosts.push_back(record.host);
  }
  finished_.push_back(std::move(result));
}

void Resolver::Settle() {
  // Handling a delivery can end or start tasks that queue more deliveries; the loop runs until the
  // queue is empty, oldest first.
  while (!deliveries_.empty()) {
    Delivery d = std::move(deliveries_.front());
    deliveries_.pop_front();
    switch (d.waiter.kind) {
      case Waiter::Kind::kLookup:
        Give(d.waiter.id, d.outcome->status, d.outcome->detail, d.outcome->records);
        break;
      case Waiter::Kind::kMail:
        MailProgress(d.waiter.id, d.type, d.name, *d.outcome);
        break;
      case Waiter::Kind::kTask:
        NameServerFound(d.waiter.id, *d.outcome);
        break;
    }
  }
}

void Resolver::Service() {
  // Takes the serials first because Poll, Ask and EndTask change tasks_; tasks started during this
  // pass wait for the next one.
  std::vector<uint64_t> serials;
  serials.reserve(tasks_.size());
  for (const auto& [serial, t] : tasks_) serials.push_back(serial);
  for (uint64_t serial : serials) {
    auto found = tasks_.find(serial);
    if (found != tasks_.end()) Poll(*found->second);
    // Found again because Poll may have ended this task.
    found = tasks_.find(serial);
    if (found == tasks_.end()) continue;
    Task& t = *found->second;
    uint32_t now = platform::TickCount();
    // The deadline is checked first; only a task still inside it asks afresh when its newest
    // question's wait is over.
    if (Passed(t.deadline, now))
      EndTimedOut(t);
    else if (!t.questions.empty() && Passed(t.questions.back()->waitUntil, now))
      Ask(t);
  }
  Settle();  // outcomes of this pass reach their mail lookups before those time out
  MailDeadlines();
  Settle();
}

// ------------------------------------------------------------- questions

platform::Socket Resolver::OpenUdp(const Address4& server) {
  platform::SocketAddress peer;
  peer.address = server;
  peer.SetPort(options_.port);
  platform::Socket socket;
  // Tries up to kPortTries random ports; on the last attempt the socket is kept without binding.
  for (int attempt = 0; attempt <= kPortTries; ++attempt) {
    socket = platform::Socket::CreateUdp();
    if (!socket.Valid()) return socket;
    platform::SocketAddress local;
    local.SetPort(RandomPort());
    // After the tries the system picks a port (it picks at random too).
    if (attempt == kPortTries || socket.Bind(local)) break;
  }
  // Connecting the datagram socket to the server; when that fails the socket is closed and
  // returned invalid, and Ask treats it as a question that could not be sent.
  if (!socket.SetDatagramPeer(peer)) socket.Close();
  return socket;
}

uint16_t Resolver::FreshId() {
  // Until 256 IDs have been given, only the filled part of the ring is searched.
  size_t held = std::min(idsGiven_, kRecentIds);
  uint16_t id;
  do {
    id = platform::SecureRandomValue<uint16_t>();
  } while (std::find(recentIds_.begin(), recentIds_.begin() + static_cast<long>(held), id) !=
           recentIds_.begin() + static_cast<long>(held));
  // Ring position: the 301st ID goes into slot 300 % 256 = 44.
  recentIds_[idsGiven_++ % kRecentIds] = id;
  return id;
}

void Resolver::Ask(Task& t) {
  // With kQuestionsKept questions open, the oldest is dropped first, so an answer to it no longer
  // counts.
  if (t.questions.size() >= kQuestionsKept) t.questions.erase(t.questions.begin());
  t.questions.push_back(std::make_unique<Question>());
  Question& q = *t.questions.back();
  // The servers list is never empty here: each caller either sets it or has checked it.
  q.server = t.servers[t.next++ % t.servers.size()];
  t.lastServer = q.server;
  q.id = FreshId();
  q.waitUntil = Earlier(platform::TickCount() + options_.questionWaitMs, t.deadline);
  q.socket = OpenUdp(q.server);
  ++stats_.questions;
  // A question that cannot be sent (no descriptor left) is asked afresh
  // when its wait is over, like one that got no answer.
  if (!q.socket.Valid() || !events_.Add(q.socket, platform::kFdRead)) return;
  std::vector<uint8_t> packet = BuildQuery(q.id, t.name, t.type);
  q.socket.Send(packet.data(), packet.size());
}

void Resolver::AskOverTcp(Task& t, const Address4& server) {
  // The UDP questions are dropped, so only the TCP answer is taken. The framed query is sent by
  // PollTcp once the socket can be written.
  t.questions.clear();
  t.questions.push_back(std::make_unique<Question>());
  Question& q = *t.questions.back();
  q.tcp = true;
  q.server = server;
  q.id = FreshId();
  q.waitUntil = Earlier(platform::TickCount() + options_.questionWaitMs, t.deadline);
  q.output = FrameForTcp(BuildQuery(q.id, t.name, t.type));
  q.socket = platform::Socket::CreateTcp();
  ++stats_.tcpQuestions;
  if (!q.socket.Valid() || !events_.Add(q.socket, platform::kFdClientMask)) return;
  platform::SocketAddress to;
  to.address = server;
  to.SetPort(options_.port);
  // When the connection fails, the question counts as unanswered; after its wait Service calls
  // Ask, which asks over UDP again.
  if (!q.socket.Connect(to)) q.socket.Close();
}

// Stops at the first answer taken: the task has moved on (or ended) then.
void Resolver::Poll(Task& t) {
  for (size_t i = 0; i < t.questions.size(); ++i) {
    Question& q = *t.questions[i];
    uint32_t found = events_.Enumerate(q.socket);
    if (found == 0) continue;
    // Act may have ended the task or cleared its questions, so the loop must not go on after an
    // answer is taken.
    if (q.tcp ? PollTcp(t, q, found) : (found & platform::kFdRead) && ReadDatagrams(t, q)) return;
  }
}

// Takes the first datagram that answers the question: true then, and t
// may be gone.
bool Resolver::ReadDatagrams(Task& t, Question& q) {
  platform::SocketAddress from;
  for (size_t n = 0; n < kDatagramsPerService; ++n) {
    long got = q.socket.ReceiveFrom(buffer_.data(), buffer_.size(), from);
    if (got < 0) {
      if (platform::LastSocketError() == platform::kWouldBlock) return false;
      continue;  // an error report (port unreachable): the wait goes on
    }
    std::optional<Message> message;
    // Anything other than the server's address and DNS port is not parsed, and it is counted as
    // dropped below.
    if (from.address == q.server && from.Port() == options_.port)
      message = ParseMessage(std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(got)));
    // AnswersQuestion checks the response against the question's ID, name and type.
    if (!message || !AnswersQuestion(*message, q.id, t.name, t.type)) {
      ++stats_.dropped;
      continue;
    }
    ++stats_.answers;
    Act(t, q, *message);
    return true;
  }
  return false;
}

bool Resolver::PollTcp(Task& t, Question& q, uint32_t found) {
  // A connect error ends the question before anything is sent.
  bool ended = (found & platform::kFdConnect) && q.socket.ConnectError() != 0;
  if (!ended && (found & platform::kFdWrite) && !q.output.empty()) {
    long sent = q.socket.Send(q.output.data(), q.output.size());
    // A partial send leaves the rest to be written on the next write event.
    if (sent > 0) q.output.erase(q.output.begin(), q.output.begin() + sent);
    if (sent < 0 && platform::LastSocketError() != platform::kWouldBlock) ended = true;
  }
  while (!ended && (found & platform::kFdRead)) {
    long got = q.socket.Receive(buffer_.data(), buffer_.size());
    if (got < 0 && platform::LastSocketError() == platform::kWouldBlock) break;
    // A read of 0 means the server closed the connection; if Append refuses the bytes, the
    // question ends too.
    if (got <= 0 || !q.input.Append(std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(got)))) {
      ended = true;
      break;
    }
    // Take yields each complete length-prefixed message, and every one is tried.
    while (std::optional<std::vector<uint8_t>> bytes = q.input.Take()) {
      std::optional<Message> message = ParseMessage(*bytes);
      if (!message || !AnswersQuestion(*message, q.id, t.name, t.type)) {
        ++stats_.dropped;
        continue;
      }
      ++stats_.answers;
      Act(t, q, *message);
      return true;
    }
  }
  // A connection that ended without the answer: asked afresh when the
  // question's wait is over.
  if (ended || (found & platform::kFdClose)) q.socket.Close();
  return false;
}

// What the server's response says; t may be gone after.
void Resolver::Act(Task& t, const Question& q, const Message& message) {
  Address4 server = q.server;
  // Judge weighs the response against the current name, type and the zone whose servers were
  // asked.
  Verdict v = Judge(message, t.name, t.type, t.zone, q.tcp);
  switch (v.kind) {
    case Verdict::Kind::kRecords:
      // The records are kept for the shorter of their TTL and the shortest alias TTL, capped at a
      // day.
      return EndTask(t, Outcome{Status::kFound, "", std::move(v.records)}, KeepMs(std::min(v.ttl, t.aliasTtl)));
    case Verdict::Kind::kAlias:
      // An alias starts again at the configured server with the new name; clearing the questions
      // keeps late answers for the old name from being taken.
      if (!Step(t)) return;
      t.aliasTtl = std::min(t.aliasTtl, v.ttl);
      t.name = v.name;
      t.zone.clear();
      t.servers = {options_.server};
      t.questions.clear();
      return Ask(t);
    case Verdict::Kind::kReferral:
      if (!Step(t)) return;
      t.zone = v.zone;
      t.servers = std::move(v.glue);
      // Shuffled so the glue servers are tried in an order that cannot be foreseen.
      Shuffle(t.servers);
      t.questions.clear();
      if (!t.servers.empty()) return Ask(t);
      t.nameServers.clear();
      for (const std::string& host : v.nameServers)
        if (!IsWithin(host, v.zone)) t.nameServers.push_back(host);  // inside the zone they need addresses given
      return LookUpNameServer(t);
    case Verdict::Kind::kNoData:
      return EndTask(t, Outcome{Status::kNoRecords, kNoRecordsText, {}}, NegativeKeepMs(v.ttl));
    case Verdict::Kind::kNoSuchDomain:
      return EndTask(t, Outcome{Status::kNoSuchDomain, kNameMissingText, {}}, NegativeKeepMs(v.ttl));
    case Verdict::Kind::kTruncated:
      // Asked again of the same server over TCP.
      return AskOverTcp(t, server);
    case Verdict::Kind::kServerFailure:
      return FailedAt(t, server, Status::kServerFailure, kServerText + DottedAddress(server) + kServerFailureText);
    case Verdict::Kind::kRefused:
      return FailedAt(t, server, Status::kRefused,
                      kServerText + DottedAddress(server) + kRefusedText + RcodeName(v.rcode) + ").");
    case Verdict::Kind::kLame:
      return FailedAt(t, server, Status::kRefused, kServerText + DottedAddress(server) + kLameText);
  }
}

// An error answer rules the server out; the next one of a referral is
// asked, and when none is left the outcome is that error.
void Resolver::FailedAt(Task& t, const Address4& server, Status status, const std::string& detail) {
  // Removes every copy of the server. Example: a referral gives A and B; SERVFAIL from A leaves B,
  // which is asked next; a second SERVFAIL from B ends the task with that error.
  std::erase(t.servers, server);
  if (t.servers.empty()) return EndTask(t, Outcome{status, detail, {}}, options_.failureCacheMs);
  Ask(t);
}

bool Resolver::Step(Task& t) {
  // The 16th step still passes, and the 17th ends the task.
  if (++t.steps <= kMaxSteps) return true;
  EndTask(t, Outcome{Status::kServerFailure, kTooManyStepsText, {}}, options_.failureCacheMs);
  return false;
}

// A referral without addresses: the address of one of its name servers is
// looked up from the start, one name at a time.
void Resolver::LookUpNameServer(Task& t) {
  t.questions.clear();
  t.waitingForNameServer = false;
  // Tasks at depth 0 and 1 may start a name server lookup; one at kMaxDepth goes straight to
  // failure.
  while (!t.nameServers.empty() && t.depth < kMaxDepth) {
    std::string host = t.nameServers.front();
    t.nameServers.erase(t.nameServers.begin());
    if (QuestionKey(RecordType::kA, host) == t.key) continue;  // it would wait for itself
    t.waitingForNameServer = true;
    // The new task runs at depth + 1, and its outcome comes back through NameServerFound.
    StartTask(RecordType::kA, host, Waiter{Waiter::Kind::kTask, t.serial}, t.depth + 1);
    return;
  }
  // Reached when no name is left or the depth limit stops the search.
  EndTask(t, Outcome{Status::kServerFailure, kNoNameServerText + t.zone, {}}, options_.failureCacheMs);
}

void Resolver::NameServerFound(uint64_t serial, const Outcome& outcome) {
  auto found = tasks_.find(serial);
  // Outcomes arriving after the task ended or stopped waiting are ignored.
  if (found == tasks_.end() || !found->second->waitingForNameServer) return;
  Task& t = *found->second;
  t.waitingForNameServer = false;
  t.servers.clear();
  for (const Record& record : outcome.records)
    if (record.type == static_cast<uint16_t>(RecordType::kA) && !platform::IsZeroAddress(record.a)) t.servers.push_back(record.a);
  // An outcome without a usable A record moves on to the next name server.
  if (t.servers.empty()) return LookUpNameServer(t);
  Shuffle(t.servers);
  t.questions.clear();
  Ask(t);
}

void Resolver::StartTask(RecordType type, const std::string& name, Waiter waiter, int depth) {
  std::string key = QuestionKey(type, name);
  uint32_t now = platform::TickCount();
  // A cache hit is queued as a delivery rather than given at once, so the caller's state is not
  // changed under it.
  if (std::shared_ptr<const Outcome> kept = cache_.Find(key, now)) {
    ++stats_.cacheHits;
    deliveries_.push_back(Delivery{waiter, type, name, std::move(kept)});
    return;
  }
  // A task already running for the same key takes this waiter instead of asking again.
  if (auto running = taskByKey_.find(key); running != taskByKey_.end()) {
    tasks_[running->second]->waiters.push_back(waiter);
    return;
  }
  auto task = std::make_unique<Task>();
  Task& t = *task;
  t.serial = ++nextSerial_;
  t.key = key;
  t.type = type;
  t.asked = t.name = name;
  t.servers = {options_.server};
  t.depth = depth;
  t.deadline = now + options_.deadlineMs;
  t.waiters.push_back(waiter);
  taskByKey_[key] = t.serial;
  tasks_[t.serial] = std::move(task);
  Ask(t);
}

// Stores the outcome and passes it on; t is gone after.
void Resolver::EndTask(Task& t, Outcome outcome, uint32_t keepMs) {
  auto shared = std::make_shared<const Outcome>(std::move(outcome));
  // Failures are cached too, for failureCacheMs, so repeated lookups do not ask again at once.
  cache_.Put(t.key, shared, keepMs, platform::TickCount());
  auto found = tasks_.find(t.serial);
  // Ownership moves to a local first, keeping the task alive while its waiters are read after it
  // leaves tasks_.
  std::unique_ptr<Task> owned = std::move(found->second);
  tasks_.erase(found);
  taskByKey_.erase(owned->key);
  for (const Waiter& waiter : owned->waiters)
    deliveries_.push_back(Delivery{waiter, owned->type, owned->asked, shared});
}

void Resolver::EndTimedOut(Task& t) {
  std::string detail = t.waitingForNameServer ? kNoNameServerText + t.zone : NoAnswerText(t.lastServer);
  EndTask(t, Outcome{Status::kTimedOut, detail, {}}, options_.failureCacheMs);
}

std::string Resolver::NoAnswerText(const Address4& server) const {
  // Example: "No answer from the DNS server a.b.c.d within 30 s."
  return kNoAnswerText + DottedAddress(server) + kWithin + Seconds(options_.deadlineMs) + ".";
}

// ------------------------------------------------------------- mail

void Resolver::StartMail(const std::string& domain, LookupId id) {
  // Mail lookups of one domain, matched by NameKey, share one MailLookup just as tasks share
  // questions.
  std::string key = NameKey(domain);
  if (auto running = mailByDomain_.find(key); running != mailByDomain_.end()) {
    mails_[running->second]->waiters.push_back(id);
    return;
  }
  auto lookup = std::make_unique<MailLookup>();
  MailLookup& m = *lookup;
  m.serial = ++nextSerial_;
  m.domain = domain;
  m.deadline = platform::TickCount() + options_.deadlineMs;
  m.waiters.push_back(id);
  mailByDomain_[key] = m.serial;
  mails_[m.serial] = std::move(lookup);
  StartTask(RecordType::kMX, domain, Waiter{Waiter::Kind::kMail, m.serial}, 0);
}

void Resolver::MailProgress(uint64_t serial, RecordType type, const std::string& name, const Outcome& outcome) {
  auto found = mails_.find(serial);
  if (found == mails_.end()) return;
  MailLookup& m = *found->second;
  // NXDOMAIN gets the domain sentence, because the name asked is the mail domain.
  bool missing = outcome.status == Status::kNoSuchDomain;
  switch (m.phase) {
    case MailLookup::Phase::kExchangers:
      // Each phase takes only the outcome type it waits for; any other outcome is ignored.
      if (type != RecordType::kMX) return;
      if (outcome.status == Status::kFound) return TakeExchangers(m, outcome.records);
      if (outcome.status == Status::kNoRecords) {
        // RFC 5321 5.1: without MX records the domain itself is the exchanger.
        m.phase = MailLookup::Phase::kOwnAddress;
        return StartTask(RecordType::kA, m.domain, Waiter{Waiter::Kind::kMail, serial}, 0);
      }
      return EndMail(m, outcome.status, missing ? kDomainMissingText : outcome.detail);
    case MailLookup::Phase::kOwnAddress:
      if (type != RecordType::kA) return;
      if (outcome.status == Status::kFound) {
        m.list.Add(m.domain, 0, 0);
        for (const Record& record : outcome.records) m.list.Items(0).Addresses.push_back(record.a);
        m.list.Items(0).Address = m.list.Items(0).Addresses.front();
        m.implicit = true;
        return EndMail(m, Status::kFound, "");
      }
      if (outcome.status == Status::kNoRecords) return EndMail(m, Status::kNoRecords, kNoMailHostText);
      return EndMail(m, outcome.status, missing ? kDomainMissingText : outcome.detail);
    case MailLookup::Phase::kAddresses:
      if (type != RecordType::kA) return;
      for (size_t i = 0; i < m.list.Count(); ++i) {
        MXItem& item = m.list.Items(i);
        // Every item with this host name is filled from one outcome and counted off, since each
        // distinct host is asked only once.
        if (!SameName(item.HostName, name) || !item.Addresses.empty() || !item.Problem.empty()) continue;
        for (const Record& record : outcome.records) item.Addresses.push_back(record.a);
        if (!item.Addresses.empty()) item.Address = item.Addresses.front();
        else item.Problem = outcome.status == Status::kFound ? kNoRecordsText : outcome.detail;
        --m.unresolved;
      }
      if (m.unresolved == 0) EndMail(m, Status::kFound, "");
      return;
  }
}

void Resolver::TakeExchangers(MailLookup& m, const std::vector<Record>& records) {
  std::vector<const Record*> exchangers;
  bool anyRoot = false;
  for (const Record& record : records) {
    if (record.host == ".") anyRoot = true;
    else if (!record.host.empty()) exchangers.push_back(&record);
  }
  // RFC 7505: a single MX record naming the root says the domain takes no
  // mail; beside real exchangers such a record is passed over.
  if (exchangers.empty() && anyRoot) return EndMail(m, Status::kNullMX, kNullMXText);
  if (exchangers.empty()) return EndMail(m, Status::kServerFailure, kNoExchangerNameText);
  std::stable_sort(exchangers.begin(), exchangers.end(),
                   [](const Record* a, const Record* b) { return a->preference < b->preference; });
  // The sort is stable, so records of equal preference keep the server's order before the list is
  // cut to kMaxExchangers.
  if (exchangers.size() > kMaxExchangers) exchangers.resize(kMaxExchangers);
  for (const Record* record : exchangers) m.list.Add(record->host, record->preference, 0);
  m.phase = MailLookup::Phase::kAddresses;
  // Counts every item, duplicates included, because MailProgress counts each item off as it is
  // filled.
  m.unresolved = exchangers.size();
  std::vector<std::string> asked;
  for (const Record* record : exchangers) {
    // Host names equal under SameName are asked once.
    if (std::any_of(asked.begin(), asked.end(), [&](const std::string& h) { return SameName(h, record->host); }))
      continue;
    asked.push_back(record->host);
    StartTask(RecordType::kA, record->host, Waiter{Waiter::Kind::kMail, m.serial}, 0);
  }
}

// Gives the outcome to every lookup of the domain; m is gone after.
void Resolver::EndMail(MailLookup& m, Status status, const std::string& detail) {
  auto found = mails_.find(m.serial);
  std::unique_ptr<MailLookup> owned = std::move(found->second);
  mails_.erase(found);
  mailByDomain_.erase(NameKey(owned->domain));
  // Each waiter gets its own copy of the list; cancelled waiters are skipped.
  for (LookupId id : owned->waiters) {
    auto result = started_.find(id);
    if (result == started_.end()) continue;
    result->second.exchangers = owned->list;
    result->second.implicitMX = owned->implicit;
    Give(id, status, detail);
  }
}

// A mail lookup past its deadline ends with what it has: exchangers whose
// address lookups have not ended are given without an address.
void Resolver::MailDeadlines() {
  uint32_t now = platform::TickCount();
  std::vector<MailLookup*> late;
  // Collected first, because EndMail erases from mails_.
  for (const auto& [serial, m] : mails_)
    if (Passed(m->deadline, now)) late.push_back(m.get());
  for (MailLookup* m : late) {
    // With no exchanger list yet there is nothing to give, so the lookup times out. Its tasks run
    // on, and MailProgress ignores their outcomes.
    if (m->phase != MailLookup::Phase::kAddresses) {
      EndMail(*m, Status::kTimedOut, NoAnswerText(options_.server));
      continue;
    }
    for (size_t i = 0; i < m->list.Count(); ++i) {
      MXItem& item = m->list.Items(i);
      if (item.Addresses.empty() && item.Problem.empty()) item.Problem = NoAnswerText(options_.server);
    }
    EndMail(*m, Status::kFound, "");
  }
}

LookupResult LookupAndWait(LookupKind kind, std::string_view name, const ResolverOptions& options) {
  // Uses its own socket events and resolver, so only this lookup's sockets are waited on.
  platform::SocketEvents events;
  Resolver resolver(events, options);
  LookupId id = resolver.Start(kind, name);
  for (;;) {
    for (LookupResult& result : resolver.TakeFinished())
      if (result.id == id) return result;
    // Sleeps until the resolver's next due time or socket activity; the lookup's deadline ensures
    // the loop ends.
    events.Wait(std::span<platform::Event* const>(), resolver.NextDueMs());
    resolver.Service();
  }
}

}  // namespace dns
