// The queue thread: walks the queue directory one entry at a time, routes
// each due entry (manual route, address cache, DNS), delivers it over SMTP
// as a client, retries on the fixed schedule, returns rejected mail to its
// sender, and takes messages handed over by other programs.
//
// One delivery at a time: the next entry is taken up only when every
// connection the thread owns has finished. DNS never holds the thread: an
// entry whose route needs an MX lookup waits for the lookup's result while
// the walk goes on with the entries after it, and is delivered in its turn
// once its route is known. Everything here runs on the one thread that owns
// the MailThread object; nothing is shared but the queue files, the store
// and the stop event.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/AddressList.h"
#include "core/SendQueue.h"
#include "core/ServerThreads.h"
#include "dns/MXAddressList.h"
#include "dns/Resolver.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "platform/Shared.h"
#include "platform/Socket.h"
#include "queue/QueueFiles.h"
#include "queue/QueueIndex.h"
#include "queue/Routing.h"

namespace queue {

// Outbound conversation states.
enum OutboundState : uint8_t {
  osHelloSent = 10,
  osNextMessage = 11,
  osMailSent = 12,
  osRcptSent = 13,
  osBodySent = 15,
  osFinished = 16,
  osClosed = 18,
  osStartTlsSent = 19,  // STARTTLS sent (outboundstarttls on), its 220 awaited
};

// Entries that wait for their MX lookup or, routed, for their delivery;
// the walk pauses while this many wait.
inline constexpr size_t kMaxWaitingEntries = 1000;

struct MailThreadOptions {
  std::string programDir;                 // CachedIPs.dat, StaticRoutes.txt
  uint16_t port = core::kSmtpPort;        // of every server connected to
  dns::ResolverOptions resolver = dns::DefaultResolverOptions();  // its server is set from:
  std::optional<dns::Address4> dnsServer; // else from the gateway setting
  bool loopbackExchangers = LoopbackExchangersFromEnvironment();  // DNS may route to 127.0.0.0/8
  bool handOff = true;                    // own the named hand-off objects
};

// One outbound connection.
struct OutboundConnection {
  platform::Socket socket;
  core::SendQueue sendQueue;
  std::string input;  // received bytes not yet taken as lines
  uint32_t lastActivity = 0;
  uint8_t state = osHelloSent;
  dns::Address4 address{};
  bool connectFailed = false;  // refused at once; the next pass moves on
  std::string queueFileName;  // full path of the entry's index file
  // The body being sent, in pieces as the socket takes them.
  std::optional<platform::File> body;
  int64_t bodySize = 0;
  int64_t bodySent = 0;
  std::string bodyEnd;  // what follows the body: its terminator, unless it has one
  bool offersStartTls = false;  // the last EHLO reply listed STARTTLS
  bool tlsLogged = false;       // "TLS started" is logged
};

class MailThread {
 public:
  explicit MailThread(MailThreadOptions options);
  ~MailThread();  // closes everything and saves the address cache
  MailThread(const MailThread&) = delete;
  MailThread& operator=(const MailThread&) = delete;

  // One pass of the main loop, waiting at most waitMs. False once the stop
  // event was seen. Throws what the pass raised.
  bool Pass(uint32_t waitMs = 1000);
  const char* Checkpoint() const { return checkpoint_; }

  // One step of the queue walk.
  void ScanNextEntry();
  // Whether nothing is under way: every connection finished, no walk
  // wanted, no entry waiting for a lookup or its delivery.
  bool Idle() const;
  size_t ConnectionCount() const { return connections_.size(); }

 private:
  // Client side (the conversation).
  void ConnectNext(dns::Address4 address);
  void HandleReply(OutboundConnection& c, const std::string& codeWord, const std::string& rest);
  void GreetingFallback(int code, std::string& command);
  void FinishConnection(OutboundConnection& c);
  bool NextMessageSameDomain(OutboundConnection& c, bool switchOver);
  void DelayEntry(const std::string& path, const std::string& error);
  void ReturnEntry(const std::string& path, const std::string& error);
  void StartBody(OutboundConnection& c);
  bool PumpBody(OutboundConnection& c);
  void Flush(OutboundConnection& c);
  void Read(OutboundConnection& c);
  // outboundstarttls: STARTTLS after the EHLO reply when offered; true when sent.
  bool OfferStartTls(OutboundConnection& c);
  void StartClientTls(OutboundConnection& c);
  // A handshake that failed: the same server again, in plain text.
  void FallBackToPlain(OutboundConnection& c);

  // The loop.
  void ServiceConnections();
  void IdleCheck();
  void TakeHandOff();
  void ScanStep();
  // Starts an attempt of the entry when it is due; true when one is under way.
  bool Attempt(const std::string& name);
  // Makes the entry read into the delivery context wait for its MX lookup.
  void AwaitLookup(const std::string& name);
  // Routes or fails the entries whose lookups have ended.
  void TakeLookups();
  // Starts the delivery of the next routed entry; true when one began.
  bool DeliverRouted();
  void Deliver(const Route& route);
  bool AllFinished() const;
  // A walk is wanted: the running one continues, and another follows it.
  void Trigger();

  MailThreadOptions options_;
  const char* checkpoint_ = "";
  platform::SocketEvents events_;
  platform::Event newQueueEntry_;
  std::optional<platform::NamedEvent> handOffRequest_;
  std::optional<platform::SharedMapping> handOffArea_;
  dns::Resolver resolver_;
  TCachedAddressList cache_;
  QueueIndex index_;
  std::vector<std::unique_ptr<OutboundConnection>> connections_;

  // The walk.
  bool scan_ = true;
  bool walking_ = false;
  bool walkAgain_ = false;
  bool inScan_ = false;
  bool stepAgain_ = false;
  std::vector<std::string> walkNames_;
  size_t walkNext_ = 0;
  // Entries waiting: for their lookup (by lookup), or routed, for their
  // delivery; waiting_ names them all.
  std::unordered_map<dns::LookupId, std::string> lookups_;
  std::deque<std::pair<std::string, Route>> routed_;
  std::unordered_set<std::string> waiting_;

  // The delivery context.
  QueueRecord current_;
  std::string currentPath_;
  std::string currentDomain_;
  std::vector<dns::Address4> candidates_;
  size_t nextCandidate_ = 0;
  dns::Address4 currentAddress_{};
  bool delivered_ = false;
  int fallbackCount_ = 0;
  std::string localAddressText_;
  // Where a TLS handshake failed in this attempt: no STARTTLS there again.
  dns::Address4 plainOnly_{};

  double lastRescan_ = 0;
  uint32_t nextIdleCheck_ = 0;
  bool stop_ = false;
};

// IsNoSuchUser: whether a rejection text says the mailbox does not exist.
bool IsNoSuchUser(const std::string& text);

// Lone-dot neutralisation of the body bytes [from, from + length) of a body
// of size bytes, given bytes from max(0, from - 2) to min(size, from +
// length + 2) in window (window starts at windowStart): every "." with CR LF
// on both sides becomes a blank. Only positions 2 .. size - 3 are looked at.
void NeutraliseLoneDots(std::string& window, int64_t windowStart, int64_t from, int64_t length, int64_t size);

// The thread: started by the child (and by itself after a failure).
extern core::ServerThreadSlot MailThreadSlot;
void StartMailThread();

}  // namespace queue
