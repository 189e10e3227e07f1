// The queue thread's view of the queue directory: every entry's record and
// the entries of each recipient domain, kept current from the kernel's
// change reports instead of listing and reading the directory again. The
// cost of finding the next entry of a domain, or of passing over an entry
// that is not due, does not grow with the number of other entries.
//
// The view only decides where to look: whatever it finds is read again from
// the index file before it is acted on, so a stale view can skip work but
// never does the wrong work.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/DirectoryWatch.h"
#include "queue/QueueFiles.h"

namespace queue {

class QueueIndex {
 public:
  explicit QueueIndex(std::string dir);

  // Takes in the changes since the last call. True when an entry became due
  // through a change made by someone else (a new entry, a release).
  bool Refresh();
  // Index file names in walk order.
  std::vector<std::string> Names() const;
  // The record as last seen; nullptr when the entry is gone.
  const QueueRecord* Find(const std::string& name) const;
  // The first few entries of the recipient domain (compared in lower case)
  // other than except, in walk order.
  std::vector<std::string> OfDomain(const std::string& domain, const std::string& except) const;
  // Records what this thread itself wrote, so that it is not taken as news.
  void Remember(const std::string& name, const QueueRecord& record);
  void Forget(const std::string& name);

 private:
  struct Item {
    std::string name;
    std::string domain;
    QueueRecord record;
  };
  void Reload();
  bool Load(const std::string& name);
  void Put(const std::string& name, const QueueRecord& record);

  std::string dir_;
  std::optional<platform::DirectoryWatch> watch_;
  std::map<std::string, Item> items_;  // by lower-cased name
  std::unordered_map<std::string, std::set<std::string>> byDomain_;
};

// The domain key of a recipient: the text after its first "@", lower case.
std::string DomainKey(const std::string& destination);

}  // namespace queue
