/*
 * Each entry holds its outcome, its expiry time and its own position in order_, so an entry leaves
 * both containers in constant time. order_ follows the order of storing, and Find never moves a
 * key in it.
 */
#include "dns/AnswerCache.h"

namespace dns {

std::shared_ptr<const Outcome> AnswerCache::Find(const std::string& key, uint32_t now) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  // Compared through a signed difference so that expiry holds across wraparound of the 32-bit
  // clock: with expires 0xFFFFFFF0 and now 5 the difference is 21, so the entry has expired.
  if (static_cast<int32_t>(now - found->second.expires) >= 0) {
    order_.erase(found->second.age);
    entries_.erase(found);
    return nullptr;
  }
  return found->second.outcome;
}

void AnswerCache::Put(const std::string& key, std::shared_ptr<const Outcome> outcome, uint32_t keepMs,
                      uint32_t now) {
  if (keepMs == 0 || capacity_ == 0) return;
  auto found = entries_.find(key);
  // Storing a key again replaces it and moves it to the newest end of order_.
  if (found != entries_.end()) {
    order_.erase(found->second.age);
    entries_.erase(found);
  }
  while (entries_.size() >= capacity_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  entries_[key] = Entry{std::move(outcome), now + keepMs, std::prev(order_.end())};
}

std::string QuestionKey(RecordType type, std::string_view absolute) {
  return std::to_string(static_cast<uint16_t>(type)) + " " + NameKey(absolute);
}

}  // namespace dns
