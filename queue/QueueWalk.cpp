/*
 * Carries queue entries from the index through routing to connections. Scan moves a cursor along
 * the due order and hands each due entry not already taken to Take. Take either routes it at once
 * or starts a DNS lookup, and TakeLookups turns the lookup's result into a route. Routed files
 * entries in per-destination ready lists, with turns_ giving destinations their turn. NextStart
 * and NextFor hand entries out through Begin, and Ended, Delay, Return and ExpireIfOld settle
 * them. taken_ holds an entry from Take until it is settled, so that no entry is routed twice.
 * Each record this thread writes or drops is mirrored into the index with Remember or Forget.
 */
#include "queue/QueueWalk.h"

#include <cmath>
#include <limits>

#include "core/Config.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/TextUtil.h"
#include "platform/Clock.h"
#include "queue/Notices.h"

namespace queue {
namespace {

constexpr char kAttempting[] = "Attempting to deliver mail to ";
constexpr char kGivenUp[] = "Not delivered within ";
constexpr char kGivenUpLast[] = "; last error: ";
constexpr double kAttemptHoldDays = 0.05;
constexpr double kSecondsPerDay = 86400.0;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

void Log(const std::string& text) { core::WriteLog(MailLogPrefix() + text); }

std::string PathOf(const std::string& name) { return core::QueueDir() + name; }

std::string Key(const std::string& name) { return core::LowerCase(name); }

// Picks the largest unit that divides exactly: 172800 gives "2 days", 5400 gives "90 minutes",
// 3600 gives "1 hour", and 0 gives "0 days".
std::string DurationText(int64_t seconds) {
  auto unit = [](int64_t n, const char* one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); };
  if (seconds % 86400 == 0) return unit(seconds / 86400, "day");
  if (seconds % 3600 == 0) return unit(seconds / 3600, "hour");
  if (seconds % 60 == 0) return unit(seconds / 60, "minute");
  return unit(seconds, "second");
}

}  // namespace

std::string GivenUpText(int64_t seconds, const std::string& lastError) {
  // Example: 432000 seconds and an empty last error give "Not delivered within 5 days", with no ";
  // last error: " part.
  return kGivenUp + DurationText(seconds) + (lastError.empty() ? std::string() : kGivenUpLast + lastError);
}

QueueWalk::QueueWalk(QueueIndex& index, dns::Resolver& resolver, TCachedAddressList& cache, WalkOptions options)
    : index_(index), resolver_(resolver), cache_(cache), options_(options), cursor_(QueueIndex::Start()) {}

// The cursor is the last position looked at: the entry at position (and
// any of the same time) is looked at again by the next Scan.
void QueueWalk::LookAgainFrom(const QueueIndex::Position& position) {
  // The cursor only ever moves back. With the cursor at (5.0,"b"), news at 3.0 moves it below 3.0,
  // while news at 7.0 leaves it where it is.
  QueueIndex::Position before{position.first, std::string()};
  if (before < cursor_) cursor_ = before;
  // Stepping the time down one representable value puts the cursor strictly before every position
  // at that time, whatever the name.
  if (cursor_ == before) cursor_ = QueueIndex::Position{std::nextafter(position.first, -kInfinity), std::string()};
}

void QueueWalk::Refresh() {
  if (std::optional<QueueIndex::Position> news = index_.Refresh()) LookAgainFrom(*news);
}

void QueueWalk::Rescan() {
  index_.Reload();
  // Entries already taken are still skipped by Scan, so a rescan never routes one twice.
  cursor_ = QueueIndex::Start();
}

void QueueWalk::Scan(double now) {
  // Scan stops once the limit is reached. The cursor stays on the last entry looked at, so the
  // next Scan goes on from there.
  while (Waiting() < kMaxWaitingEntries) {
    auto next = index_.NextDue(cursor_, now);
    if (!next) return;
    // The cursor passes taken entries too. They are looked at again only after news, a Rescan or
    // an untried end.
    cursor_ = next->second;
    const std::string& name = next->first;
    if (taken_.contains(Key(name))) continue;
    Take(name, now);
  }
}

// Routes one due entry: at once, or by a lookup.
void QueueWalk::Take(const std::string& name, double now) {
  QueueRecord record;
  if (!ReadQueueEntry(PathOf(name), record)) {
    index_.Forget(name);
    return;
  }
  // Keeps the view equal to the file just read.
  index_.Remember(name, record);
  if (now < record.NextRetry) return;  // not due after all (changed meanwhile)
  if (ExpireIfOld(name, record, now)) return;
  std::string destination = record.Destination.Text();
  Log(kAttempting + destination);
  // Entries queued before recipients were checked at queueing.
  if (std::string problem = UnqueueableRecipient(destination); !problem.empty()) {
    Log(problem);
    return Return(name, problem);
  }
  // Marked only after the expiry and recipient checks, so an entry that is returned is never left
  // marked.
  taken_.insert(Key(name));
  Route route = RouteEntry(record, cache_, options_.port);
  double dueAt = record.NextRetry;
  if (route.From == Route::Source::kDns || !route.HostName.empty()) {
    dns::LookupId id = route.HostName.empty()
                           ? resolver_.Start(dns::LookupKind::kMailExchangers, core::DomainOf(destination))
                           : resolver_.Start(dns::LookupKind::kA, route.HostName);
    // routing_ counts lookups per destination, so Expecting can tell a connection that more
    // entries may still come.
    ++routing_[route.Destination];
    // dueAt keeps the NextRetry that was due now. Begin later moves NextRetry on, but the warning
    // decision needs this value.
    lookups_[id] = Pending{name, std::move(route), dueAt, now};
    return;
  }
  Routed(name, std::move(route), dueAt, now);
}

void QueueWalk::Routed(const std::string& name, Route route, double dueAt, double startedAt) {
  if (route.Failed) {
    if (route.Permanent) return Return(name, route.Error);
    return Delay(name, route.Error, dueAt, startedAt);
  }
  std::deque<Ready>& list = readyByDestination_[route.Destination];
  // A destination joins turns_ when its list was empty.
  if (list.empty()) turns_.push_back(route.Destination);
  list.push_back(Ready{name, std::move(route)});
  ++readyCount_;
}

void QueueWalk::TakeLookups() {
  for (const dns::LookupResult& result : resolver_.TakeFinished()) {
    auto found = lookups_.find(result.id);
    if (found == lookups_.end()) continue;
    Pending pending = std::move(found->second);
    lookups_.erase(found);
    // The count is erased at zero, so Expecting turns false.
    if (--routing_[pending.route.Destination] == 0) routing_.erase(pending.route.Destination);
    QueueRecord record;
    if (!ReadQueueEntry(PathOf(pending.name), record)) {  // removed meanwhile
      // Untakes the entry so that a later Scan can take it if it returns.
      Release(pending.name);
      index_.Forget(pending.name);
      continue;
    }
    std::string destination = record.Destination.Text();
    Route route = pending.route.HostName.empty()
                      ? RouteFromLookup(destination, result, options_.loopbackExchangers, options_.port)
                      : RouteFromAddresses(destination, std::move(pending.route), result);
    Routed(pending.name, std::move(route), pending.dueAt, pending.startedAt);
  }
}

// The entry goes out now: read again, still due, its next attempt moved on.
std::optional<CarriedEntry> QueueWalk::Begin(Ready ready) {
  // The Ready has already left its list, so the count drops whatever Begin decides.
  --readyCount_;
  std::string path = PathOf(ready.name);
  CarriedEntry entry;
  double now = platform::NowDateTime();
  if (!ReadQueueEntry(path, entry.record)) {
    Release(ready.name);
    index_.Forget(ready.name);
    return std::nullopt;
  }
  if (now < entry.record.NextRetry) {  // delayed meanwhile: it waits for its time
    Release(ready.name);
    index_.Remember(ready.name, entry.record);
    return std::nullopt;
  }
  if (ExpireIfOld(ready.name, entry.record, now)) {
    Release(ready.name);
    return std::nullopt;
  }
  entry.dueAt = entry.record.NextRetry;
  entry.startedAt = now;
  // Example: with now 100.0 and no earlier warning time, NextRetry becomes 100.05, 72 minutes on,
  // and is written before the entry leaves.
  entry.record.NextRetry = NextAttemptTime(entry.record, now, kAttemptHoldDays);
  WriteQueueEntry(path, entry.record);
  // Keeps the view equal to the file, so this write's change report is not taken as news.
  index_.Remember(ready.name, entry.record);
  entry.name = std::move(ready.name);
  entry.route = std::move(ready.route);
  return entry;
}

std::optional<CarriedEntry> QueueWalk::NextStart(const std::function<bool(const std::string&)>& full) {
  // The count of turns is fixed at the start, so a full destination pushed back is not visited
  // twice in one call. With [a,b] and a full, a goes to the back, b is tried, and the loop ends.
  for (size_t turn = 0, turns = turns_.size(); turn < turns && !turns_.empty(); ++turn) {
    std::string destination = std::move(turns_.front());
    turns_.pop_front();
    auto list = readyByDestination_.find(destination);
    // The list was emptied meanwhile, for example by NextFor, so this turn is dropped.
    if (list == readyByDestination_.end() || list->second.empty()) {
      if (list != readyByDestination_.end()) readyByDestination_.erase(list);
      continue;
    }
    if (full(destination)) {
      turns_.push_back(destination);
      continue;
    }
    while (!list->second.empty()) {
      Ready ready = std::move(list->second.front());
      list->second.pop_front();
      if (std::optional<CarriedEntry> entry = Begin(std::move(ready))) {
        // A destination goes to the back only while it still has ready entries, giving round-robin
        // order.
        if (!list->second.empty()) turns_.push_back(destination);
        else readyByDestination_.erase(list);
        return entry;
      }
    }
    // Every entry failed Begin, so the list is empty and removed.
    readyByDestination_.erase(list);
  }
  return std::nullopt;
}

std::optional<CarriedEntry> QueueWalk::NextFor(const std::string& destination) {
  auto list = readyByDestination_.find(destination);
  while (list != readyByDestination_.end() && !list->second.empty()) {
    Ready ready = std::move(list->second.front());
    list->second.pop_front();
    // Entries that fail Begin are dropped from the list. turns_ is left as it is, and NextStart
    // clears any turn that is stale.
    if (std::optional<CarriedEntry> entry = Begin(std::move(ready))) return entry;
  }
  return std::nullopt;
}

bool QueueWalk::Expecting(const std::string& destination) const { return routing_.contains(destination); }

void QueueWalk::Release(const std::string& name) { taken_.erase(Key(name)); }

void QueueWalk::Delay(const std::string& name, const std::string& error, double dueAt, double startedAt) {
  DelayQueueEntry(PathOf(name), error);
  AfterTemporaryFailure(name, dueAt, startedAt);
}

void QueueWalk::Return(const std::string& name, const std::string& error) {
  std::string path = PathOf(name);
  // The error is stored in the record before the return is made.
  SetQueueEntryLastError(path, error);
  ReturnToSender(path);
  Release(name);
  index_.Forget(name);
}

// The entry waits on: its sender is warned once when this attempt was due
// by the warning time and ran at or after it; past its lifetime it goes back.
void QueueWalk::AfterTemporaryFailure(const std::string& name, double dueAt, double startedAt) {
  Release(name);
  QueueRecord record;
  if (!ReadQueueEntry(PathOf(name), record)) {
    index_.Forget(name);
    return;
  }
  index_.Remember(name, record);
  double warning = WarningTime(record);
  // Example: with a warning time of 2.0, an attempt due at 1.98 that started at 2.01 warns. The
  // next attempt is due after 2.0, so it does not warn again.
  if (dueAt <= warning && startedAt >= warning) SendTemporaryErrorNotice(PathOf(name), record.LastError.Text());
  ExpireIfOld(name, record, platform::NowDateTime());
}

bool QueueWalk::ExpireIfOld(const std::string& name, const QueueRecord& record, double now) {
  int64_t lifetime = core::Settings.maximumQueueTimeSeconds;
  // The negated test means a NaN DateSent never expires. Example: a lifetime of 432000 seconds is
  // 5 days, so an entry with DateSent 100 expires once now passes 105.
  if (!(now - record.DateSent > static_cast<double>(lifetime) / kSecondsPerDay)) return false;
  std::string error = GivenUpText(lifetime, record.LastError.Text());
  Log(error + " (" + record.Destination.Text() + ")");
  Return(name, error);
  return true;
}

void QueueWalk::Expire(double now) {
  QueueIndex::Position after = QueueIndex::Start();
  double limit = now - static_cast<double>(core::Settings.maximumQueueTimeSeconds) / kSecondsPerDay;
  while (auto oldest = index_.OldestAfter(after)) {
    // byAge_ is ordered by DateSent, so the first entry that is not older than the limit ends the
    // walk. A NaN DateSent, kept as infinity, always ends it.
    if (!(oldest->second.first < limit)) return;
    after = oldest->second;
    // An entry that is under way is judged by AfterTemporaryFailure when it ends.
    if (taken_.contains(oldest->second.second)) continue;  // under way: judged when it ends
    const QueueRecord* record = index_.Find(oldest->first);
    if (record) ExpireIfOld(oldest->first, *record, now);
  }
}

void QueueWalk::Ended(EntryEnd end) {
  const std::string& name = end.entry.name;
  switch (end.outcome) {
    // These outcomes end the entry, so it is released and dropped from the view.
    case Outcome::kDelivered:
    case Outcome::kReturned:
    case Outcome::kGone:
      Release(name);
      index_.Forget(name);
      return;
    case Outcome::kDelayed:
      return AfterTemporaryFailure(name, end.entry.dueAt, end.entry.startedAt);
    case Outcome::kUnanswered: {
      // No verdict: the entry keeps the time set when it went out, and says why.
      if (!end.reason.empty()) SetQueueEntryLastError(PathOf(name), end.reason);
      return AfterTemporaryFailure(name, end.entry.dueAt, end.entry.startedAt);
    }
    case Outcome::kUntried: {
      // Handed to a session that ended before it began: due again at once.
      std::string path = PathOf(name);
      QueueRecord record;
      Release(name);
      if (!ReadQueueEntry(path, record)) {
        index_.Forget(name);
        return;
      }
      // Restores the due time that Begin moved on. Resetting the cursor to Start lets Scan find
      // the entry again even though the cursor has already passed it.
      record.NextRetry = end.entry.dueAt;
      WriteQueueEntry(path, record);
      index_.Remember(name, record);
      cursor_ = QueueIndex::Start();
      return;
    }
  }
}

double QueueWalk::NextDue() const {
  // While the walk is full, Scan would take nothing, so there is no time to wake for.
  return Waiting() >= kMaxWaitingEntries ? kInfinity : index_.DueAfter(cursor_);
}

bool QueueWalk::Idle() const {
  // Taken entries that are out on connections do not count here; Ended settles them.
  return lookups_.empty() && readyCount_ == 0 && !index_.NextDue(cursor_, platform::NowDateTime());
}

}  // namespace queue
