// The double's folder functions (MailBoxFolders.h), in memory: the same
// names, UIDs from the one message counter, flags, validities and the
// change descriptor (an eventfd) as the store.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "mailbox/Folders.h"
#include "mailbox/MailBox.h"
#include "mailbox/MailBoxFolders.h"
#include "mailbox/WireForm.h"
#include "mailbox/double/DoubleState.h"

namespace mailbox_double::detail {
namespace {

namespace folders = mailbox::folders;

// The one change descriptor, made on first use and kept in a static for the life of the process,
// so every box and every handle shares it; it is nonblocking so draining it never waits.
int ChangeFd() {
  static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

// A plain eventfd read returns the counter and resets it to zero, so one read takes every pending
// signal; with nothing pending the nonblocking read fails and the loop stops, and only EINTR
// retries.
void TakeSignal() {
  uint64_t value = 0;
  while (::read(ChangeFd(), &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// INBOX exists even without a record in folders, since its messages live in box.messages.
bool HasFolder(Box& box, const std::string& name) { return name == "INBOX" || box.folders.count(name) != 0; }

// operator[] makes a default record whose validity is 0; that zero marks a fresh record, which
// takes the next value of the shared counter (starting at 1000, so the first gets 1001), while an
// existing record keeps its own.
Folder& MakeFolder(Box& box, const std::string& name) {
  Folder& folder = box.folders[name];
  if (folder.uidValidity == 0) folder.uidValidity = ++gState.lastValidity;
  return folder;
}

// Missing ancestors are made first, so a nested name never exists without its parents; which names
// count as parents is up to Parents.
void MakeParents(Box& box, const std::string& name) {
  for (const std::string& parent : mailbox::folders::Parents(name)) {
    if (!HasFolder(box, parent)) MakeFolder(box, parent);
  }
}

// The handle's mailbox for the folder functions; nullptr (error set) when
// the handle is not one of OpenFolders.
Box* FoldersBox(int32_t handle, Handle*& open) {
  // A handle from an open other than OpenFolders fails with Undefined; a folders handle whose box
  // is gone fails with NoMailBox.
  open = FindHandle(handle);
  if (!open || !open->folders) return Fail(kMailErrorUndefined, nullptr);
  Box* box = HandleTarget(*open).box;
  return box ? box : Fail(kMailErrorNoMailBox, nullptr);
}

// Runs body on the handle's mailbox, locked; -1 (error set) when the
// handle is not one of OpenFolders.
template <typename Body>
int32_t WithBox(int32_t handle, Body body) {
  // The lock covers both the lookup and body, so body sees one consistent state; body must not
  // lock gMutex again, since std::mutex does not allow that.
  std::lock_guard lock(gMutex);
  Handle* open = nullptr;
  Box* box = FoldersBox(handle, open);
  if (!box) return -1;
  return body(*open, *box);
}

// A client's folder name, canonical and existing; nullopt (error set) else.
std::optional<std::string> Existing(Box& box, const char* name) {
  // A null name fails the same way as one Canonical rejects.
  const auto canonical = name ? folders::Canonical(name) : std::nullopt;
  if (!canonical) return Fail(kMailErrorBadFolderName, std::nullopt);
  if (!HasFolder(box, *canonical)) return Fail(kMailErrorNoFolder, std::nullopt);
  return canonical;
}

// A linear search by id, which is also the UID.
Message* FindMessage(std::vector<Message>& messages, uint32_t uid) {
  for (Message& message : messages) {
    if (static_cast<uint32_t>(message.id) == uid) return &message;
  }
  return nullptr;
}

// Stuffing is off and Finish is not called, so only bare LFs become CR LF and a last line without
// LF stays so; e.g. "a\nb" becomes "a\r\nb", 4 bytes, the same 3 + 1 that ListSize reports.
std::string CrlfForm(const std::string& plain) {
  std::string form;
  mailbox::WireEncoder encoder(false);
  encoder.Add(plain, form);
  return form;
}

// Callers have checked that the folder exists, so the dereference holds; INBOX's record is made
// here if missing.
void Fill(Box& box, const std::string& name, const std::vector<Message>& messages, FolderStatus* status) {
  const Folder& folder = *FolderOf(box, name);
  status->UidValidity = folder.uidValidity;
  status->UidNext = folder.uidNext;
  status->Messages = static_cast<uint32_t>(messages.size());
  status->Unseen = status->Recent = 0;
  status->Bytes = 0;
  for (const Message& message : messages) {
    if (!(message.flags & kMessageSeen)) ++status->Unseen;
    // recentUid starts at 0, so until a select claims them every message counts as recent.
    if (static_cast<uint32_t>(message.id) >= folder.recentUid) ++status->Recent;
    status->Bytes += mailbox::ListSize(message.plain);
  }
  // RecentFrom at uidNext means nothing is claimed here; SelectFolder overwrites it when claiming.
  status->RecentFrom = folder.uidNext;
}

// The caller's Size must equal this build's FolderStatus size, so a struct of another layout is
// refused before anything is written.
bool ValidStatus(const FolderStatus* status) {
  return status && status->Size == static_cast<int32_t>(sizeof(FolderStatus));
}

}  // namespace

// Only INBOX gets a record made on demand; any other missing name gives nullptr.
Folder* FolderOf(Box& box, const std::string& name) {
  if (name == "INBOX") return &MakeFolder(box, name);
  const auto found = box.folders.find(name);
  return found == box.folders.end() ? nullptr : &found->second;
}

// at throws for an unknown name other than INBOX, so callers check HasFolder or Existing first.
std::vector<Message>& MessagesOf(Box& box, const std::string& folder) {
  return folder == "INBOX" ? box.messages : box.folders.at(folder).messages;
}

// The serial bump lets FolderChanged tell a selection apart from its last listing; the write adds
// one to the eventfd counter, making the descriptor readable for anyone polling it.
void Changed(Box& box, const std::string& folder) {
  if (Folder* record = FolderOf(box, folder)) ++record->serial;
  const uint64_t one = 1;
  while (::write(ChangeFd(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace mailbox_double::detail

using namespace mailbox_double;
using namespace mailbox_double::detail;

extern "C" {

// A programmed failure is taken before the box is looked up, so it fires even for an address
// without a box; an empty stored password never matches.
int32_t OpenFolders(const char* address, const char* password, const uint8_t* ip, int32_t ipLength) {
  if (!address || !password) return Fail(kMailErrorNoMailBox, -1);
  std::lock_guard lock(gMutex);
  const Found target = Resolve(address);
  if (const auto error = TakeFailure(address, target, Operation::kLogin)) return Fail(*error, -1);
  if (!target.box) return Fail(kMailErrorNoMailBox, -1);
  if (target.box->password.empty() || target.box->password != password) return Fail(kMailErrorBadPassword, -1);
  Box& box = *target.box;
  // INBOX's record is made before the special folders, so it takes the lower validity.
  FolderOf(box, "INBOX");
  for (std::string_view special : mailbox::folders::kSpecialFolders) {
    const std::string name(special);
    // Subscriptions are added only when a special folder is created, so a client's later
    // unsubscribe of an existing one stays in effect.
    if (box.folders.count(name) == 0) {
      MakeFolder(box, name);
      box.subscribed.insert(name);
      box.subscribed.insert("INBOX");
    }
  }
  // Only a 4-byte address is recorded as the last login source.
  if (ip && ipLength == 4) {
    box.lastFrom = Pack(ip);
    box.lastFromTime = ::time(nullptr);
  }
  Handle handle;
  handle.domain = target.domain->name;
  handle.box = box.name;
  handle.folders = true;
  // Handle numbers start at kFirstHandle and only grow, so a closed number is not reused.
  const int32_t number = gState.nextHandle++;
  gState.handles[number] = std::move(handle);
  return number;
}

int32_t GetFolderNames(int32_t handle, int32_t subscribed, char* buffer, int32_t* length) {
  if (!length) return Fail(kMailErrorUndefined, -1);
  // INBOX comes first, then the rest in map order; with subscribed set, INBOX appears only if it
  // is subscribed.
  return WithBox(handle, [&](Handle& open, Box& box) -> int32_t {
    std::vector<std::string> names;
    if (subscribed) {
      if (box.subscribed.count("INBOX")) names.push_back("INBOX");
      for (const std::string& name : box.subscribed)
        if (name != "INBOX") names.push_back(name);
    } else {
      names.push_back("INBOX");
      for (const auto& [name, folder] : box.folders)
        if (name != "INBOX") names.push_back(name);
    }
    std::string text;
    // Each name ends with LF and no NUL is written; INBOX and "Sent" give "INBOX\nSent\n", 11
    // bytes.
    for (const std::string& name : names) text += name + "\n";
    // A null buffer is a size query; a buffer that is too small gets nothing, and length reports
    // the size needed.
    if (buffer && *length < static_cast<int32_t>(text.size())) {
      *length = static_cast<int32_t>(text.size());
      return Fail(kMailErrorUndefined, -1);
    }
    if (buffer) std::memcpy(buffer, text.data(), text.size());
    *length = static_cast<int32_t>(text.size());
    return 0;
  });
}

int32_t CreateFolder(int32_t handle, const char* name) {
  return WithBox(handle, [&](Handle& open, Box& box) -> int32_t {
    const auto canonical = name ? mailbox::folders::Canonical(name) : std::nullopt;
    if (!canonical) return Fail(kMailErrorBadFolderName, -1);
    // INBOX counts as existing, so creating it fails with FolderExists.
    if (HasFolder(box, *canonical)) return Fail(kMailErrorFolderExists, -1);
    MakeParents(box, *canonical);
    MakeFolder(box, *canonical);
    return 0;
  });
}

int32_t DeleteFolder(int32_t handle, const char* name) {
  return WithBox(handle, [&](Handle& open, Box& box) -> int32_t {
    const auto folder = Existing(box, name);
    if (!folder) return -1;
    // INBOX, and any folder with another folder inside it, cannot be deleted.
    if (*folder == "INBOX") return Fail(kMailErrorFolderInUse, -1);
    for (const auto& [other, record] : box.folders) {
      if (mailbox::folders::IsInside(other, *folder)) return Fail(kMailErrorFolderInUse, -1);
    }
    // Changed runs before the erase because it bumps the record's serial, which FolderOf can no
    // longer find afterwards; selections of this folder then fail with NoFolder.
    Changed(box, *folder);
    box.folders.erase(*folder);
    return 0;
  });
}

int32_t RenameFolder(int32_t handle, const char* from, const char* to) {
  return WithBox(handle, [&](Handle& open, Box& box) -> int32_t {
    const auto source = Existing(box, from);
    if (!source) return -1;
    const auto target = to ? mailbox::folders::Canonical(to) : std::nullopt;
    if (!target) return Fail(kMailErrorBadFolderName, -1);
    if (HasFolder(box, *target)) return Fail(kMailErrorFolderExists, -1);
    // A folder cannot be moved inside itself.
    if (mailbox::folders::IsInside(*target, *source)) return Fail(kMailErrorBadFolderName, -1);
    MakeParents(box, *target);
    // Renaming INBOX moves its messages into a new folder with new ids, so they get fresh UIDs
    // under the new validity, and leaves INBOX empty but still present.
    if (*source == "INBOX") {
      Folder& made = MakeFolder(box, *target);
      for (Message& message : box.messages) {
        message.id = gState.nextMessageId++;
        // uidNext ends one past the last moved id.
        made.uidNext = static_cast<uint32_t>(message.id) + 1;
        made.messages.push_back(std::move(message));
      }
      box.messages.clear();
      Changed(box, "INBOX");
      return 0;
    }
    // Names are collected first because extracting map nodes while iterating would break the loop.
    std::vector<std::string> moving;
    for (const auto& [name, record] : box.folders) {
      if (name == *source || mailbox::folders::IsInside(name, *source)) moving.push_back(name);
    }
    for (const std::string& old : moving) {
      auto node = box.folders.extract(old);
      // Extract and reinsert keep each record, with its validity, messages and serial; a folder
      // named source plus a suffix becomes target plus the same suffix.
      node.key() = *target + old.substr(source->size());
      box.folders.insert(std::move(node));
    }
    return 0;
  });
}

int32_t SubscribeFolder(int32_t handle, const char* name, int32_t subscribed) {
  return WithBox(handle, [&](Handle& open, Box& box) -> int32_t {
    const auto canonical = name ? mailbox::folders::Canonical(name) : std::nullopt;
    if (!canonical) return Fail(kMailErrorBadFolderName, -1);
    // Unsubscribing needs only a valid name, so an entry for a folder that is gone can still be
    // removed; subscribing needs an existing folder.
    if (!subscribed) {
      box.subscribed.erase(*canonical);
      return 0;
    }
    if (!HasFolder(box, *canonical)) return Fail(kMailErrorNoFolder, -1);
    box.subscribed.insert(*canonical);
    return 0;
  });
}

int32_t GetFolderStatus(int32_t handle, const char* name, FolderStatus* status) {
  if (!ValidStatus(status)) return Fail(kMailErrorUndefined, -1);
  return WithBox(handle, [&](Handle& open, Box& box) -> int32_t {
    const auto folder = Existing(box, name);
    if (!folder) return -1;
    Fill(box, *folder, MessagesOf(box, *folder), status);
    return 0;
  });
}

int32_t SelectFolder(int32_t handle, const char* name, int32_t claimRecent, FolderStatus* status) {
  if (name && !ValidStatus(status)) return Fail(kMailErrorUndefined, -1);
  return WithBox(handle, [&](Handle& open, Box& box) -> int32_t {
    // The selection is cleared first, so a failed select leaves nothing selected, and a null name
    // just deselects.
    open.selected.reset();
    if (!name) return 0;
    const auto folder = Existing(box, name);
    if (!folder) return -1;
    Folder& record = *FolderOf(box, *folder);
    Fill(box, *folder, MessagesOf(box, *folder), status);
    // Claiming reports the old mark and moves it to uidNext: with recentUid 5 and uidNext 9, this
    // select gets RecentFrom 5 and the next claim gets 9.
    if (claimRecent) {
      status->RecentFrom = record.recentUid;
      record.recentUid = record.uidNext;
    }
    open.selected = *folder;
    // Serials start at 1, so FolderChanged reports 1 until GetFolderMessages records the current
    // serial.
    open.listedSerial = 0;
    return 0;
  });
}

int32_t FolderChanged(int32_t handle) {
  std::lock_guard lock(gMutex);
  // The shared counter is drained on every call, even one that then fails; each handle still
  // learns of its own folder's change through the serial.
  TakeSignal();
  Handle* open = nullptr;
  Box* box = FoldersBox(handle, open);
  if (!box) return -1;
  if (!open->selected) return 0;
  const Folder* record = FolderOf(*box, *open->selected);
  // A selected folder that was deleted reports no change.
  return record && record->serial != open->listedSerial ? 1 : 0;
}

int32_t GetFolderMessages(int32_t handle, FolderMessage* messages, int32_t capacity) {
  // Capacity 0 with null messages is a count query.
  if (capacity < 0 || (!messages && capacity > 0)) return Fail(kMailErrorUndefined, -1);
  return WithBox(handle, [&](Handle& open, Box& box) -> int32_t {
    if (!open.selected || !HasFolder(box, *open.selected)) return Fail(kMailErrorNoFolder, -1);
    const std::vector<Message>& list = MessagesOf(box, *open.selected);
    for (size_t i = 0; i < list.size() && i < static_cast<size_t>(capacity); ++i) {
      messages[i] = FolderMessage{static_cast<uint32_t>(list[i].id), list[i].flags, mailbox::ListSize(list[i].plain)};
    }
    open.listedSerial = FolderOf(box, *open.selected)->serial;
    // The full count comes back even when capacity truncated the copy, so a caller can retry with
    // more room; the listing is marked seen either way.
    return static_cast<int32_t>(list.size());
  });
}

// The selected folder's message; nullptr (error set) when there is none.
static Message* SelectedMessage(int32_t handle, uint32_t uid, Box** owner = nullptr) {
  // Callers hold gMutex; owner is set whenever the selected folder exists.
  Handle* open = nullptr;
  Box* box = FoldersBox(handle, open);
  if (!box) return nullptr;
  if (!open->selected || !HasFolder(*box, *open->selected)) return Fail(kMailErrorNoFolder, nullptr);
  Message* message = FindMessage(MessagesOf(*box, *open->selected), uid);
  if (owner) *owner = box;
  return message ? message : Fail(kMailErrorNoMessage, nullptr);
}

int32_t GetMessageTime(int32_t handle, uint32_t uid, int64_t* seconds) {
  if (!seconds) return Fail(kMailErrorUndefined, -1);
  std::lock_guard lock(gMutex);
  const Message* message = SelectedMessage(handle, uid);
  if (!message) return -1;
  *seconds = message->time;
  return 0;
}

// Offsets index the CR LF form whose size GetFolderMessages reports; the form is rebuilt on every
// call, and an offset at or past its end returns 0 as end of message.
int32_t ReadFolderMessage(int32_t handle, uint32_t uid, int64_t offset, char* buffer, int32_t capacity) {
  if (!buffer || capacity < 0 || offset < 0) return Fail(kMailErrorUndefined, -1);
  std::lock_guard lock(gMutex);
  const Message* message = SelectedMessage(handle, uid);
  if (!message) return -1;
  const std::string form = CrlfForm(message->plain);
  if (static_cast<uint64_t>(offset) >= form.size()) return 0;
  const size_t written = std::min(form.size() - static_cast<size_t>(offset), static_cast<size_t>(capacity));
  std::memcpy(buffer, form.data() + offset, written);
  return static_cast<int32_t>(written);
}

int32_t SetMessageFlags(int32_t handle, uint32_t uid, uint32_t flags) {
  std::lock_guard lock(gMutex);
  Box* box = nullptr;
  Message* message = SelectedMessage(handle, uid, &box);
  if (!message) return -1;
  // Unknown flag bits are dropped, and only a real change signals, so setting the same flags wakes
  // nobody.
  flags &= mailbox::folders::kAllFlags;
  if (message->flags != flags) {
    message->flags = flags;
    Changed(*box, *FindHandle(handle)->selected);
  }
  return 0;
}

int32_t ExpungeMessages(int32_t handle, const uint32_t* uids, int32_t count) {
  if (count < 0 || (!uids && count > 0)) return Fail(kMailErrorUndefined, -1);
  return WithBox(handle, [&](Handle& open, Box& box) -> int32_t {
    if (!open.selected || !HasFolder(box, *open.selected)) return Fail(kMailErrorNoFolder, -1);
    std::vector<Message>& list = MessagesOf(box, *open.selected);
    // A message goes only when it is both listed and flagged deleted; listed UIDs without the
    // flag, or not found, are ignored.
    const auto doomed = [&](const Message& message) {
      return (message.flags & kMessageDeleted) &&
             std::find(uids, uids + count, static_cast<uint32_t>(message.id)) != uids + count;
    };
    const auto removed = static_cast<int32_t>(std::count_if(list.begin(), list.end(), doomed));
    std::erase_if(list, doomed);
    if (removed > 0) Changed(box, *open.selected);
    return removed;
  });
}

int32_t CopyMessages(int32_t handle, const uint32_t* uids, int32_t count, const char* target, int32_t move,
                     uint32_t* newUids, uint32_t* uidValidity) {
  if (count < 0 || (count > 0 && (!uids || !newUids)) || !uidValidity) return Fail(kMailErrorUndefined, -1);
  return WithBox(handle, [&](Handle& open, Box& box) -> int32_t {
    if (!open.selected || !HasFolder(box, *open.selected)) return Fail(kMailErrorNoFolder, -1);
    const auto to = Existing(box, target);
    if (!to) return -1;
    const std::string from = *open.selected;
    std::vector<Message> copies;
    // Size counts stored bytes, as StoredSize does.
    int64_t size = 0;
    for (int32_t i = 0; i < count; ++i) {
      newUids[i] = 0;
      if (const Message* message = FindMessage(MessagesOf(box, from), uids[i])) {
        copies.push_back(*message);
        size += static_cast<int64_t>(message->plain.size());
      }
    }
    // A move leaves the stored total unchanged, so only a copy is checked against the quota.
    if (!move && box.quota > 0 && StoredSize(box) + size > box.quota) return Fail(kMailErrorFull, -1);
    Folder& record = *FolderOf(box, *to);
    size_t next = 0;
    for (int32_t i = 0; i < count; ++i) {
      // copies holds the found messages in uids order, so walking uids again consumes one copy
      // each time the ids match, and a UID that was not found keeps 0 in newUids.
      if (next == copies.size() || static_cast<uint32_t>(copies[next].id) != uids[i]) continue;
      Message copy = copies[next++];
      if (move) std::erase_if(MessagesOf(box, from), [&](const Message& m) { return m.id == copy.id; });
      // The copy keeps its flags and time but takes a new id from the one counter, which is also
      // its UID in the target.
      copy.id = gState.nextMessageId++;
      newUids[i] = static_cast<uint32_t>(copy.id);
      record.uidNext = newUids[i] + 1;
      MessagesOf(box, *to).push_back(std::move(copy));
    }
    *uidValidity = record.uidValidity;
    Changed(box, *to);
    if (move) Changed(box, from);
    return 0;
  });
}

int32_t AppendMessage(int32_t handle, const char* folder, int fd, uint32_t flags, int64_t seconds, uint32_t* uid,
                      uint32_t* uidValidity) {
  // The whole file is read by pread from offset 0 before the lock is taken, so the file position
  // is untouched and a slow read does not hold up other callers.
  if (fd < 0 || !uid || !uidValidity || seconds < 0) return Fail(kMailErrorUndefined, -1);
  std::string plain;
  char chunk[4096];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, chunk, sizeof chunk, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(kMailErrorUndefined, -1);
    if (got == 0) break;
    plain.append(chunk, static_cast<size_t>(got));
    offset += got;
  }
  return WithBox(handle, [&](Handle& open, Box& box) -> int32_t {
    const auto name = Existing(box, folder);
    if (!name) return -1;
    const Found target = HandleTarget(open);
    // The programmed delivery failure is looked up under the box's own address.
    if (const auto error = TakeFailure(box.name + "@" + target.domain->name, target, Operation::kDeliver)) {
      return Fail(*error, -1);
    }
    if (box.quota > 0 && StoredSize(box) + static_cast<int64_t>(plain.size()) > box.quota) {
      return Fail(kMailErrorFull, -1);
    }
    Folder& record = *FolderOf(box, *name);
    const int32_t id = gState.nextMessageId++;
    MessagesOf(box, *name).push_back(
        {id, std::move(plain), flags & mailbox::folders::kAllFlags, seconds > 0 ? seconds : ::time(nullptr)});
    record.uidNext = static_cast<uint32_t>(id) + 1;
    *uid = static_cast<uint32_t>(id);
    *uidValidity = record.uidValidity;
    Changed(box, *name);
    return 0;
  });
}

// Every box and handle share this descriptor, so readiness says only that some folder changed.
int32_t GetMailChangeDescriptor(void) { return ChangeFd(); }

// Draining clears readiness for every caller at once.
void TakeMailChanges(void) { TakeSignal(); }

}  // extern "C"
