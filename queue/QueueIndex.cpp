/*
 * Keeps every index file's record of one directory in memory, keyed by lower-cased name, with two
 * ordered sets of (time, key) pairs: one by NextRetry and one by DateSent. Finding the next due
 * entry or the oldest one is then a single ordered-set search. Reload lists and reads everything.
 * Refresh reads only the files named in the watch's change reports, and falls back to Reload when
 * there is no watch or reports were lost. Put and Forget keep items_, byDue_ and byAge_ in step:
 * each key in items_ has one pair in each set, computed from its stored record.
 */
#include "queue/QueueIndex.h"

#include <cmath>
#include <limits>

#include "core/TextUtil.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace queue {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

bool IsIndexName(const std::string& name) {
  // The size test leaves out a bare ".tmi". The last four characters are compared without regard
  // to case, so "QUE1.TMI" counts.
  return name.size() > 4 && core::EqualsNoCase(std::string_view(name).substr(name.size() - 4), kIndexExtension);
}

// Times that are not numbers (a damaged record) must not break the order:
// such an entry counts as due at once, and as never growing old.
double DueKey(double nextRetry) { return std::isnan(nextRetry) ? -kInfinity : nextRetry; }
// NaN is unordered against every value and would break the sets' ordering, so that erase could
// miss the pair. Mapping it to an infinity keeps the order strict.
double AgeKey(double dateSent) { return std::isnan(dateSent) ? kInfinity : dateSent; }

}  // namespace

std::string DomainKey(const std::string& destination) { return core::LowerCase(core::DomainOf(destination)); }

// An empty name sorts before every real name, so upper_bound from Start finds the first pair, even
// one whose key is -infinity because of a NaN time.
QueueIndex::Position QueueIndex::Start() { return {-kInfinity, std::string()}; }

QueueIndex::QueueIndex(std::string dir) : dir_(std::move(dir)) {
  // When no watch is made, Refresh lists and reads the whole directory on every call.
  watch_ = platform::DirectoryWatch::Create(dir_);
  Reload();
}

void QueueIndex::Reload() {
  items_.clear();
  byDue_.clear();
  byAge_.clear();
  for (const std::string& name : platform::ListFilesByExtension(dir_, kIndexExtension)) Load(name);
}

bool QueueIndex::Load(const std::string& name) {
  QueueRecord record;
  // A file that cannot be read, for example one deleted between the report and this read, is
  // dropped from the view.
  if (!ReadQueueEntry(dir_ + name, record)) {
    Forget(name);
    return false;
  }
  Put(name, record);
  return true;
}

void QueueIndex::Put(const std::string& name, const QueueRecord& record) {
  std::string key = core::LowerCase(name);
  auto it = items_.find(key);
  // The old record's times locate the old pairs. If NextRetry moved from 10 to 12, (10,key) is
  // erased and (12,key) inserted; without the erase, a stale pair would remain.
  if (it != items_.end()) {
    byDue_.erase({DueKey(it->second.record.NextRetry), key});
    byAge_.erase({AgeKey(it->second.record.DateSent), key});
  }
  // The name keeps its case for opening the file; only the key is lower-cased.
  items_[key] = {name, record};
  byDue_.insert({DueKey(record.NextRetry), key});
  byAge_.insert({AgeKey(record.DateSent), key});
}

void QueueIndex::Forget(const std::string& name) {
  std::string key = core::LowerCase(name);
  auto it = items_.find(key);
  if (it == items_.end()) return;
  byDue_.erase({DueKey(it->second.record.NextRetry), key});
  byAge_.erase({AgeKey(it->second.record.DateSent), key});
  items_.erase(it);
}

void QueueIndex::Remember(const std::string& name, const QueueRecord& record) { Put(name, record); }

std::optional<QueueIndex::Position> QueueIndex::Refresh() {
  if (!watch_) {
    // Without change reports the directory is listed every time.
    Reload();
    // After a full reload, returning Start makes the caller look at every due entry again.
    return Start();
  }
  bool lost = false;
  std::vector<platform::DirectoryWatch::Change> changes = watch_->Read(lost);
  if (lost) {
    Reload();
    return Start();
  }
  std::optional<Position> earliest;
  double now = platform::NowDateTime();
  // A file changed several times since the last call is read once, as it
  // is now: only its last change counts.
  std::unordered_map<std::string, size_t> last;
  // Example: the changes [created a, modified a, removed a] leave last["a"] == 2, so only the
  // removal is acted on.
  for (size_t i = 0; i < changes.size(); ++i) last[core::LowerCase(changes[i].name)] = i;
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& change = changes[i];
    if (!IsIndexName(change.name) || last[core::LowerCase(change.name)] != i) continue;
    if (change.removed) {
      Forget(change.name);
      continue;
    }
    const QueueRecord* before = Find(change.name);
    // Only entries that newly became due are reported. A release that moves NextRetry from
    // tomorrow to now gives wasDue false and a time at or before now.
    bool wasDue = before && DueKey(before->NextRetry) <= now;
    if (!Load(change.name)) continue;
    const QueueRecord* after = Find(change.name);
    Position at{DueKey(after->NextRetry), core::LowerCase(change.name)};
    // Keeping the smallest position lets the caller move its cursor back just far enough to cover
    // every reported entry.
    if (!wasDue && at.first <= now && (!earliest || at < *earliest)) earliest = at;
  }
  return earliest;
}

const QueueRecord* QueueIndex::Find(const std::string& name) const {
  auto it = items_.find(core::LowerCase(name));
  return it == items_.end() ? nullptr : &it->second.record;
}

std::optional<std::pair<std::string, QueueIndex::Position>> QueueIndex::NextDue(const Position& after,
                                                                                 double now) const {
  // upper_bound gives the first pair strictly after `after`. Because the set is ordered by time,
  // if that pair is not yet due, no later pair is.
  auto it = byDue_.upper_bound(after);
  if (it == byDue_.end() || it->first > now) return std::nullopt;
  // at() cannot miss here, because every key in byDue_ is also in items_.
  return std::make_pair(items_.at(it->second).name, *it);
}

double QueueIndex::DueAfter(const Position& after) const {
  auto it = byDue_.upper_bound(after);
  return it == byDue_.end() ? kInfinity : it->first;
}

std::optional<std::pair<std::string, QueueIndex::Position>> QueueIndex::OldestAfter(const Position& after) const {
  auto it = byAge_.upper_bound(after);
  if (it == byAge_.end()) return std::nullopt;
  return std::make_pair(items_.at(it->second).name, *it);
}

}  // namespace queue
