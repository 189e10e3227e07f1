// Answers kept by their TTL for the resolver of one thread, so that a burst
// of mail to one domain asks once: records found, and for a short time
// negative and failed outcomes too. Bounded in entries: when full, the entry
// stored longest ago goes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns/DnsPacket.h"
#include "dns/Lookup.h"

namespace dns {

// How one question (a name and a type) was settled.
struct Outcome {
  Status status = Status::kTimedOut;
  std::string detail;
  std::vector<Record> records;  // kFound: the records of the type asked
};

class AnswerCache {
 public:
  explicit AnswerCache(size_t capacity) : capacity_(capacity) {}

  // The outcome kept for the key, while it has not expired; nullptr otherwise.
  std::shared_ptr<const Outcome> Find(const std::string& key, uint32_t now);
  // Keeps the outcome for keepMs from now (0 keeps nothing).
  void Put(const std::string& key, std::shared_ptr<const Outcome> outcome, uint32_t keepMs, uint32_t now);
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::shared_ptr<const Outcome> outcome;
    uint32_t expires = 0;
    std::list<std::string>::iterator age;
  };
  size_t capacity_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // oldest first
};

// The key of a question.
std::string QuestionKey(RecordType type, std::string_view absolute);

}  // namespace dns
