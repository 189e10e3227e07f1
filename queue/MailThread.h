// The queue thread: one loop that waits on every socket it owns (the
// outbound connections and the resolver's) and on its events, then services
// the resolver, the connections and the walk of the queue, starts new
// deliveries up to maxoutboundconnections (at most maxdomainconnections to
// one destination), and takes messages handed over by other programs (the
// shared-memory hand-off and the drop directory).
//
// The concerns live in their own files: the loop here, the walk in
// QueueWalk (which entry goes where and when), the client conversation in
// SmtpClient (one delivery per connection), the hand-off and the drop
// directory in HandOff and Maildrop. A connection never calls back into
// the loop or the walk: after each service the loop takes the entries it
// finished with and acts on what it wants next.
//
// Everything here runs on the one thread that owns the MailThread object;
// nothing is shared but the queue files, the store and the stop event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ServerThreads.h"
#include "dns/Resolver.h"
#include "platform/Event.h"
#include "platform/Shared.h"
#include "platform/Socket.h"
#include "queue/QueueIndex.h"
#include "queue/QueueWalk.h"
#include "queue/Routing.h"
#include "queue/SmtpClient.h"

namespace queue {

struct MailThreadOptions {
  std::string programDir;                 // CachedIPs.dat, StaticRoutes.txt, Maildrop/
  uint16_t port = core::kSmtpPort;        // of every exchanger connected to
  dns::ResolverOptions resolver = dns::DefaultResolverOptions();  // its server is set from:
  std::optional<dns::Address4> dnsServer; // else from the gateway setting
  bool loopbackExchangers = LoopbackExchangersFromEnvironment();  // DNS may route to 127.0.0.0/8
  bool handOff = true;                    // own the named hand-off objects and take the drop directory
  ClientTimeouts timeouts = ClientTimeoutsFromEnvironment();
};

class MailThread {
 public:
  explicit MailThread(MailThreadOptions options);
  ~MailThread();  // closes everything and saves the address cache
  MailThread(const MailThread&) = delete;
  MailThread& operator=(const MailThread&) = delete;

  // One pass of the loop, waiting at most waitMs. False once the stop event
  // was seen. Throws what the pass raised.
  bool Pass(uint32_t waitMs = 1000);
  const char* Checkpoint() const { return checkpoint_; }
  // Whether nothing is under way: no connection, no entry due or routed.
  bool Idle() const;
  size_t ConnectionCount() const { return connections_.size(); }
  // At a clean stop: the named objects go (the hand-off area).
  void RemoveNamedObjects();

 private:
  void ServiceConnections();
  void Settle(OutboundConnection& c);
  void Dispatch();
  bool Holds(const OutboundConnection& c, uint32_t now, size_t limit) const;
  size_t ConnectionsTo(const std::string& destination) const;
  uint32_t WaitMs(uint32_t waitMs) const;
  void TakeHandOffRequest();
  void TakeDropDirectory();
  std::string DropDirectory() const;

  MailThreadOptions options_;
  const char* checkpoint_ = "";
  platform::SocketEvents events_;
  platform::Event newQueueEntry_;
  std::optional<platform::NamedEvent> handOffRequest_;
  std::optional<platform::NamedEvent> dropSignal_;
  std::optional<platform::SharedMapping> handOffArea_;
  dns::Resolver resolver_;
  TCachedAddressList cache_;
  QueueIndex index_;
  QueueWalk walk_;
  ClientContext client_;
  std::vector<std::unique_ptr<OutboundConnection>> connections_;
  bool dropsReady_ = false;  // the drop directory is this account's to take from
  double lastRescan_ = 0;
  bool stop_ = false;
};

// The thread: started by the child (and by itself after a failure).
extern core::ServerThreadSlot MailThreadSlot;
void StartMailThread();

}  // namespace queue
