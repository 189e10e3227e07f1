// The walk of the queue: which entries are due, where each one goes, and
// which one a connection takes next. Entries are looked at in the order
// they fall due (oldest first), each once when it falls due: one whose
// route is known at once (manual, relayto, static, relay host, cache) joins
// the ready list of its destination; one that needs DNS waits for its
// lookup (the MX of its domain, or the address of a relay host named by
// name) while the walk goes on. The queue thread starts connections from
// the ready lists, taking the destinations in turn and never more than
// maxdomainconnections to one of them, and hands a connection that is
// between entries the next ready entry of its own destination.
//
// An entry handed out is due by its record read again then: only due
// entries ride on a connection, and a delayed entry waits for its time.
// Its NextRetry is moved on (NextAttemptTime, 72 minutes) before it goes,
// so an attempt that ends without a verdict is tried again later. Entries
// older than maximumqueuetime are returned with the reason, and the sender
// of an entry still waiting at delaywarningtime is warned once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dns/Resolver.h"
#include "queue/QueueIndex.h"
#include "queue/Routing.h"
#include "queue/SmtpClient.h"

namespace queue {

// Entries that wait for their lookup or, routed, for a connection; the walk
// takes no more while this many wait.
inline constexpr size_t kMaxWaitingEntries = 1000;

struct WalkOptions {
  uint16_t port = 25;               // of the exchangers
  bool loopbackExchangers = false;  // DNS may route to 127.0.0.0/8 (tests)
};

class QueueWalk {
 public:
  QueueWalk(QueueIndex& index, dns::Resolver& resolver, TCachedAddressList& cache, WalkOptions options);

  // Takes in the index's news (entries that became due).
  void Refresh();
  // Looks at every due entry again (the periodic rescan).
  void Rescan();
  // Routes the entries that are due and not under way.
  void Scan(double now);
  // Routes or fails the entries whose lookups have ended.
  void TakeLookups();
  // Returns the entries older than maximumqueuetime that are not under way.
  void Expire(double now);

  // The next entry to open a connection for: the destinations with ready
  // entries in turn, passing over those for which full() holds.
  std::optional<CarriedEntry> NextStart(const std::function<bool(const std::string&)>& full);
  // The next ready entry of a destination, for a connection between entries.
  std::optional<CarriedEntry> NextFor(const std::string& destination);
  // Whether entries of the destination are still being routed.
  bool Expecting(const std::string& destination) const;
  // A connection is done with an entry.
  void Ended(EntryEnd end);

  // Nothing is due, routed or being routed.
  bool Idle() const;
  // When the walk next has an entry to look at: the due time of the first
  // entry past those it has looked at (local days). Entries it has taken
  // wait on their lookups and connections, which wake the loop themselves;
  // infinity when there is none, or when the walk is full.
  double NextDue() const;
  size_t Waiting() const { return lookups_.size() + readyCount_; }
  // Some entry is routed and waits for a connection.
  bool HasReady() const { return readyCount_ > 0; }

 private:
  struct Pending {
    std::string name;
    Route route;        // for an address lookup: the route that named the host
    double dueAt = 0;
    double startedAt = 0;
  };
  struct Ready {
    std::string name;
    Route route;
  };

  void Take(const std::string& name, double now);
  void Routed(const std::string& name, Route route, double dueAt, double startedAt);
  std::optional<CarriedEntry> Begin(Ready ready);
  void Release(const std::string& name);
  void Delay(const std::string& name, const std::string& error, double dueAt, double startedAt);
  void Return(const std::string& name, const std::string& error);
  void AfterTemporaryFailure(const std::string& name, double dueAt, double startedAt);
  bool ExpireIfOld(const std::string& name, const QueueRecord& record, double now);
  void LookAgainFrom(const QueueIndex::Position& position);

  QueueIndex& index_;
  dns::Resolver& resolver_;
  TCachedAddressList& cache_;
  WalkOptions options_;
  QueueIndex::Position cursor_;
  std::unordered_set<std::string> taken_;  // lower-cased names: routing, ready or under way
  std::unordered_map<dns::LookupId, Pending> lookups_;
  std::unordered_map<std::string, size_t> routing_;  // lookups under way by destination
  std::unordered_map<std::string, std::deque<Ready>> readyByDestination_;
  std::deque<std::string> turns_;  // destinations with ready entries, in turn
  size_t readyCount_ = 0;
};

// Text of the last error of an entry given up after maximumqueuetime.
std::string GivenUpText(int64_t seconds, const std::string& lastError);

}  // namespace queue
