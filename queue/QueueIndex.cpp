#include "queue/QueueIndex.h"

#include "core/TextUtil.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace queue {
namespace {

// Enough to find a readable one when a few vanished under the caller.
constexpr size_t kOfDomainLimit = 8;

bool IsIndexName(const std::string& name) {
  return name.size() > 4 && core::EqualsNoCase(std::string_view(name).substr(name.size() - 4), kIndexExtension);
}

}  // namespace

std::string DomainKey(const std::string& destination) { return core::LowerCase(core::DomainOf(destination)); }

QueueIndex::QueueIndex(std::string dir) : dir_(std::move(dir)) {
  watch_ = platform::DirectoryWatch::Create(dir_);
  Reload();
}

void QueueIndex::Reload() {
  items_.clear();
  byDomain_.clear();
  for (const std::string& name : platform::ListFilesByExtension(dir_, kIndexExtension)) Load(name);
}

bool QueueIndex::Load(const std::string& name) {
  QueueRecord record;
  if (!ReadQueueEntry(dir_ + name, record)) {
    Forget(name);
    return false;
  }
  Put(name, record);
  return true;
}

void QueueIndex::Put(const std::string& name, const QueueRecord& record) {
  std::string key = core::LowerCase(name);
  std::string domain = DomainKey(record.Destination.Text());
  auto it = items_.find(key);
  if (it != items_.end() && it->second.domain != domain) byDomain_[it->second.domain].erase(key);
  Item& item = items_[key];
  item = {name, domain, record};
  byDomain_[domain].insert(key);
}

void QueueIndex::Forget(const std::string& name) {
  std::string key = core::LowerCase(name);
  auto it = items_.find(key);
  if (it == items_.end()) return;
  auto domain = byDomain_.find(it->second.domain);
  if (domain != byDomain_.end()) {
    domain->second.erase(key);
    if (domain->second.empty()) byDomain_.erase(domain);
  }
  items_.erase(it);
}

void QueueIndex::Remember(const std::string& name, const QueueRecord& record) { Put(name, record); }

bool QueueIndex::Refresh() {
  if (!watch_) {
    // Without change reports the directory is listed every time.
    size_t before = items_.size();
    Reload();
    return items_.size() != before;
  }
  bool lost = false;
  std::vector<platform::DirectoryWatch::Change> changes = watch_->Read(lost);
  if (lost) {
    Reload();
    return true;
  }
  bool becameDue = false;
  double now = platform::NowDateTime();
  for (const auto& change : changes) {
    if (!IsIndexName(change.name)) continue;
    if (change.removed) {
      Forget(change.name);
      continue;
    }
    const QueueRecord* before = Find(change.name);
    bool wasDue = before && before->NextRetry <= now;
    if (Load(change.name) && !wasDue && Find(change.name)->NextRetry <= now) becameDue = true;
  }
  return becameDue;
}

std::vector<std::string> QueueIndex::Names() const {
  std::vector<std::string> names;
  names.reserve(items_.size());
  for (const auto& [key, item] : items_) names.push_back(item.name);
  return names;
}

const QueueRecord* QueueIndex::Find(const std::string& name) const {
  auto it = items_.find(core::LowerCase(name));
  return it == items_.end() ? nullptr : &it->second.record;
}

std::vector<std::string> QueueIndex::OfDomain(const std::string& domain, const std::string& except) const {
  std::vector<std::string> names;
  auto it = byDomain_.find(core::LowerCase(domain));
  if (it == byDomain_.end()) return names;
  std::string skip = core::LowerCase(except);
  for (const std::string& key : it->second) {
    if (key == skip) continue;
    names.push_back(items_.at(key).name);
    if (names.size() == kOfDomainLimit) break;
  }
  return names;
}

}  // namespace queue
