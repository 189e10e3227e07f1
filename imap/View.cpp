/*
 * Keeps a session's picture of an open folder: its messages in ascending UID order (the binary
 * searches depend on this), each with flags and a gone mark, plus a parallel vector of sizes.
 * Select turns a sequence set into view indexes. Update reconciles the view with a fresh listing
 * from the store and returns the untagged FETCH, EXPUNGE, EXISTS and RECENT lines that tell the
 * client. A message the store no longer lists is only marked gone until an update that allows
 * expunges removes it.
 */
#include "imap/View.h"

#include <algorithm>

namespace imap {
namespace {

// The order of this table is the order of names in replies. A flag bit with no entry here is never
// shown.
constexpr struct {
  uint32_t flag;
  const char* name;
} kFlagNames[] = {{kAnswered, "\\Answered"}, {kFlagged, "\\Flagged"}, {kDeleted, "\\Deleted"},
                  {kSeen, "\\Seen"},         {kDraft, "\\Draft"},     {kForwarded, "$Forwarded"}};

}  // namespace

// Flags 0x05 (kSeen|kFlagged) give "\Flagged \Seen".
std::string FlagNames(uint32_t flags) {
  std::string text;
  for (const auto& name : kFlagNames) {
    if (!(flags & name.flag)) continue;
    if (!text.empty()) text += " ";
    text += name.name;
  }
  return text;
}

// The listing is taken in its given order, so it must already be sorted by ascending UID.
FolderView::FolderView(std::vector<Listed> listing, uint32_t recentFrom, bool readOnly)
    : recentFrom_(recentFrom), readOnly_(readOnly) {
  messages_.reserve(listing.size());
  sizes_.reserve(listing.size());
  for (const Listed& entry : listing) {
    messages_.push_back({entry.uid, entry.flags, false});
    sizes_.push_back(entry.size);
  }
}

int64_t FolderView::IndexOfUid(uint32_t uid) const {
  const auto found = std::lower_bound(messages_.begin(), messages_.end(), uid,
                                      [](const ViewMessage& m, uint32_t u) { return m.uid < u; });
  // Returns -1 when no message has that UID.
  return found != messages_.end() && found->uid == uid ? found - messages_.begin() : -1;
}

bool FolderView::Covers(const SequenceSet& set) const {
  return std::all_of(set.ranges.begin(), set.ranges.end(), [this](const auto& range) {
    // 0 ("*") always passes. With 5 messages, "1:5" is covered and "3:6" is not.
    return range.first <= messages_.size() && range.second <= messages_.size();
  });
}

std::vector<size_t> FolderView::Select(const SequenceSet& set, bool uid) const {
  std::vector<size_t> indexes;
  // An empty view yields nothing, even for "*".
  if (messages_.empty()) return indexes;
  const uint32_t largest = uid ? HighestUid() : static_cast<uint32_t>(messages_.size());
  for (auto [first, last] : set.ranges) {
    uint32_t a = first == 0 ? largest : first;
    uint32_t b = last == 0 ? largest : last;
    // Reversed ranges such as "5:2" are swapped, so they select the same messages as "2:5".
    if (a > b) std::swap(a, b);
    if (uid) {
      auto from = std::lower_bound(messages_.begin(), messages_.end(), a,
                                   [](const ViewMessage& m, uint32_t u) { return m.uid < u; });
      for (auto it = from; it != messages_.end() && it->uid <= b; ++it) indexes.push_back(static_cast<size_t>(it - messages_.begin()));
    } else {
      // n is 64-bit, so a range ending at UINT32_MAX cannot wrap around. Numbers past the count
      // are cut off; with 5 messages, "4:*,2" gives indexes 1, 3 and 4.
      for (uint64_t n = a; n <= b && n <= messages_.size(); ++n) indexes.push_back(static_cast<size_t>(n - 1));
    }
  }
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  // Gone messages are dropped only after dedup, so they are never selected.
  std::erase_if(indexes, [this](size_t i) { return messages_[i].gone; });
  return indexes;
}

bool FolderView::HasGone() const {
  return std::any_of(messages_.begin(), messages_.end(), [](const ViewMessage& m) { return m.gone; });
}

std::string FolderView::FlagList(size_t index) const {
  std::string names = FlagNames(messages_[index].flags);
  if (Recent(index)) names += names.empty() ? "\\Recent" : " \\Recent";
  return "(" + names + ")";
}

// The listing and the view are both by UID: one walk finds what went,
// what changed and what came.
std::string FolderView::Update(const std::vector<Listed>& listing, bool allowExpunge) {
  std::string responses;
  size_t at = 0;
  for (size_t i = 0; i < messages_.size(); ++i) {
    while (at < listing.size() && listing[at].uid < messages_[i].uid) ++at;
    ViewMessage& message = messages_[i];
    if (at < listing.size() && listing[at].uid == message.uid) {
      // Flag changes to a gone message are not reported.
      if (!message.gone && listing[at].flags != message.flags) {
        message.flags = listing[at].flags;
        responses += "* " + std::to_string(Seq(i)) + " FETCH (FLAGS " + FlagList(i) + ")\r\n";
      }
      sizes_[i] = listing[at].size;
      continue;
    }
    // Stays in the view, keeping its sequence number, until an update that allows expunges.
    message.gone = true;
  }
  if (allowExpunge) {
    // From the highest number down, so that no number moves before it is told.
    for (size_t i = messages_.size(); i-- > 0;) {
      if (!messages_[i].gone) continue;
      responses += "* " + std::to_string(Seq(i)) + " EXPUNGE\r\n";
      messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(i));
      sizes_.erase(sizes_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  const uint32_t highest = HighestUid();
  size_t added = 0;
  for (const Listed& entry : listing) {
    // Only UIDs above the view's highest are new, so a listed UID at or below it that is not in
    // the view is never added.
    if (entry.uid <= highest) continue;
    messages_.push_back({entry.uid, entry.flags, false});
    sizes_.push_back(entry.size);
    ++added;
  }
  // EXISTS and RECENT are sent only when messages were added. RECENT counts every recent message
  // in the view.
  if (added > 0) {
    size_t recent = 0;
    for (size_t i = 0; i < messages_.size(); ++i) recent += Recent(i) ? 1 : 0;
    responses += "* " + std::to_string(messages_.size()) + " EXISTS\r\n* " + std::to_string(recent) + " RECENT\r\n";
  }
  return responses;
}

}  // namespace imap
