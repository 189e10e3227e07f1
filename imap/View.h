// What one IMAP session has been told of its selected folder: the messages
// by sequence number with their UIDs and flags. The store's listing is
// compared with it to tell the client what changed, in IMAP's order and by
// its rules: new messages get the next sequence numbers (a message the
// store shows below the highest UID told is left out: UIDs only grow), and
// expunged ones are announced only where the command allows it; until then
// they stay in the view, marked gone, so that sequence numbers hold still.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imap/Parser.h"

namespace imap {

struct ViewMessage {
  uint32_t uid = 0;
  uint32_t flags = 0;
  bool gone = false;  // expunged, not yet announced
};

// One entry of the store's listing.
struct Listed {
  uint32_t uid = 0;
  uint32_t flags = 0;
  int64_t size = 0;
};

class FolderView {
 public:
  FolderView() = default;
  FolderView(std::vector<Listed> listing, uint32_t recentFrom, bool readOnly);

  size_t Count() const { return messages_.size(); }
  const ViewMessage& At(size_t index) const { return messages_[index]; }
  uint32_t Seq(size_t index) const { return static_cast<uint32_t>(index + 1); }
  // The index of a UID, or -1.
  int64_t IndexOfUid(uint32_t uid) const;
  uint32_t HighestUid() const { return messages_.empty() ? 0 : messages_.back().uid; }
  bool ReadOnly() const { return readOnly_; }
  // Messages marked gone wait to be announced.
  bool HasGone() const;
  bool Recent(size_t index) const { return messages_[index].uid >= recentFrom_; }
  int64_t SizeOf(size_t index) const { return sizes_[index]; }
  void SetFlags(size_t index, uint32_t flags) { messages_[index].flags = flags; }

  // Whether every number of a sequence set is a message of the view ("*"
  // always is).
  bool Covers(const SequenceSet& set) const;
  // The indexes a sequence set (or, with uid, a UID set) names, in order,
  // each once; messages marked gone are left out.
  std::vector<size_t> Select(const SequenceSet& set, bool uid) const;

  // Takes the store's listing and returns the untagged responses that tell
  // the client: EXPUNGE (only with allowExpunge), FETCH for changed flags,
  // EXISTS and RECENT for new messages.
  std::string Update(const std::vector<Listed>& listing, bool allowExpunge);

  // "(\Seen \Recent)" for a message.
  std::string FlagList(size_t index) const;

 private:
  std::vector<ViewMessage> messages_;
  std::vector<int64_t> sizes_;
  uint32_t recentFrom_ = UINT32_MAX;
  bool readOnly_ = false;
};

// "\Seen \Answered ..." of flags, for FLAGS lists.
std::string FlagNames(uint32_t flags);

}  // namespace imap
