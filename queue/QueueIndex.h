// The queue thread's view of the queue directory: every entry's record, in
// the order the entries fall due (NextRetry) and in the order they were
// queued (DateSent), kept current from the kernel's change reports instead
// of listing and reading the directory again. Finding the due entries, the
// next entry to fall due and the oldest entry costs the same whatever the
// number of entries that wait, so a queue of thousands of waiting entries
// costs the thread nothing between their times.
//
// The view only decides where to look: whatever it finds is read again from
// the index file before it is acted on, so a stale view can skip work but
// never does the wrong work.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/DirectoryWatch.h"
#include "queue/QueueFiles.h"

namespace queue {

class QueueIndex {
 public:
  // A place in the order of due times: the time, then the lower-cased name.
  using Position = std::pair<double, std::string>;

  explicit QueueIndex(std::string dir);

  // Takes in the changes since the last call. When an entry became due
  // through a change made by someone else (a new entry, a release, an
  // edit), the earliest such entry's position; nullopt when none did.
  std::optional<Position> Refresh();
  // Lists and reads the directory again.
  void Reload();
  // The record as last seen; nullptr when the entry is gone.
  const QueueRecord* Find(const std::string& name) const;
  // Records what this thread itself wrote, so that it is not taken as news.
  void Remember(const std::string& name, const QueueRecord& record);
  void Forget(const std::string& name);
  size_t Size() const { return items_.size(); }

  // The first entry after `after` in due order whose time is at or before
  // now: its file name and position. The smallest position is
  // Position{-infinity, ""}.
  std::optional<std::pair<std::string, Position>> NextDue(const Position& after, double now) const;
  // The due time of the first entry after `after` in due order (infinity
  // when there is none).
  double DueAfter(const Position& after) const;
  // The entry queued first (by DateSent), after `after` in that order.
  std::optional<std::pair<std::string, Position>> OldestAfter(const Position& after) const;

  static Position Start();

 private:
  struct Item {
    std::string name;
    QueueRecord record;
  };
  bool Load(const std::string& name);
  void Put(const std::string& name, const QueueRecord& record);

  std::string dir_;
  std::optional<platform::DirectoryWatch> watch_;
  std::unordered_map<std::string, Item> items_;  // by lower-cased name
  std::set<Position> byDue_;
  std::set<Position> byAge_;
};

// The domain key of a recipient: the text after its first "@", lower case.
std::string DomainKey(const std::string& destination);

}  // namespace queue
