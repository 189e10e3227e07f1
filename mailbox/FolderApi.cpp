// The library's folder functions (MailBoxFolders.h): argument checks and
// error numbers around the store. Nothing escapes as an exception; a fault
// inside becomes error 100.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mailbox/CurrentStore.h"
#include "mailbox/MailBox.h"
#include "mailbox/MailBoxFolders.h"

namespace {

using mailbox::FolderCounts;
using mailbox::MailError;
using mailbox::Session;
using mailbox::Store;

// Every failure here goes through this wrapper, so the error number reaches mailbox::FailWith,
// whose result the caller answers.
int32_t Fail(MailError error) { return mailbox::FailWith(error); }
// The answer to a call whose outcome is an error number: 0 or -1.
int32_t Done(MailError error) { return error == 0 ? 0 : Fail(error); }

// Runs body on a session of OpenFolders, locked, and answers what it
// returns.
template <typename Body>
int32_t WithFolders(int32_t handle, Body body) noexcept {
  try {
    Store* store = mailbox::CurrentStore();
    if (!store) return Fail(kMailErrorUndefined);
    // The shared_ptr copy keeps the session object alive for the whole call, whatever other
    // holders do meanwhile.
    const std::shared_ptr<Session> session = store->FindHandle(handle);
    // A handle without a folders part fails just like an unknown one, with error 100.
    if (!session || !session->folders) return Fail(kMailErrorUndefined);
    // Calls on one session run one at a time. The lock is released before the catch turns a throw
    // into error 100.
    std::lock_guard lock(session->mutex);
    return body(*store, *session);
  } catch (...) {
    return Fail(kMailErrorUndefined);
  }
}

// This writes the caller's record only when its Size matches this build's FolderStatus; on false
// the record is untouched.
bool FillStatus(const FolderCounts& counts, FolderStatus* status) {
  if (!status || status->Size != static_cast<int32_t>(sizeof(FolderStatus))) return false;
  status->UidValidity = counts.uidValidity;
  status->UidNext = counts.uidNext;
  status->Messages = counts.messages;
  status->Unseen = counts.unseen;
  status->Recent = counts.recent;
  status->RecentFrom = counts.recentFrom;
  status->Bytes = counts.bytes;
  return true;
}

// This is FillStatus's Size check, made before any lock so callers fail early.
bool ValidStatus(const FolderStatus* status) {
  return status && status->Size == static_cast<int32_t>(sizeof(FolderStatus));
}

}  // namespace

extern "C" {

int32_t OpenFolders(const char* address, const char* password, const uint8_t* ip, int32_t ipLength) {
  if (!address || !password) return Fail(kMailErrorNoMailBox);
  try {
    Store* store = mailbox::CurrentStore();
    if (!store) return Fail(kMailErrorUndefined);
    MailError error = 0;
    // Only a 4-byte address is passed on. Any other length, or a null ip, reaches the store as no
    // address.
    const int32_t handle = store->OpenFolders(address, password, (ip && ipLength == 4) ? ip : nullptr, error);
    // Handles are positive; anything else fails with the error the store filled in.
    return handle > 0 ? handle : Fail(error);
  } catch (...) {
    return Fail(kMailErrorUndefined);
  }
}

// The names are written each followed by "\n", with no terminator. For example, "INBOX" and "Sent"
// make 11 bytes: with no buffer *length becomes 11, and with a room of 10 the call fails with
// error 100 and also sets 11.
int32_t GetFolderNames(int32_t handle, int32_t subscribed, char* buffer, int32_t* length) {
  // length is needed in both modes, so a null one fails before the handle is looked up.
  if (!length) return Fail(kMailErrorUndefined);
  return WithFolders(handle, [&](Store& store, Session& session) -> int32_t {
    std::vector<std::string> names;
    if (const MailError error = store.FolderNames(session, subscribed != 0, names); error != 0) return Fail(error);
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    if (buffer && *length < static_cast<int32_t>(text.size())) {
      *length = static_cast<int32_t>(text.size());
      return Fail(kMailErrorUndefined);
    }
    if (buffer) std::memcpy(buffer, text.data(), text.size());
    *length = static_cast<int32_t>(text.size());
    return 0;
  });
}

int32_t CreateFolder(int32_t handle, const char* name) {
  // A null name fails as a bad name before the handle is checked; the same holds for the folder
  // calls below.
  if (!name) return Fail(kMailErrorBadFolderName);
  return WithFolders(handle, [&](Store& store, Session& session) { return Done(store.CreateFolder(session, name)); });
}

int32_t DeleteFolder(int32_t handle, const char* name) {
  if (!name) return Fail(kMailErrorBadFolderName);
  return WithFolders(handle, [&](Store& store, Session& session) { return Done(store.DeleteFolder(session, name)); });
}

int32_t RenameFolder(int32_t handle, const char* from, const char* to) {
  if (!from || !to) return Fail(kMailErrorBadFolderName);
  return WithFolders(handle, [&](Store& store, Session& session) { return Done(store.RenameFolder(session, from, to)); });
}

int32_t SubscribeFolder(int32_t handle, const char* name, int32_t subscribed) {
  if (!name) return Fail(kMailErrorBadFolderName);
  return WithFolders(handle,
                     [&](Store& store, Session& session) { return Done(store.Subscribe(session, name, subscribed != 0)); });
}

int32_t GetFolderStatus(int32_t handle, const char* name, FolderStatus* status) {
  if (!name) return Fail(kMailErrorBadFolderName);
  if (!ValidStatus(status)) return Fail(kMailErrorUndefined);
  return WithFolders(handle, [&](Store& store, Session& session) -> int32_t {
    FolderCounts counts;
    if (const MailError error = store.Status(session, name, counts); error != 0) return Fail(error);
    // ValidStatus already passed, so this cannot fail.
    FillStatus(counts, status);
    return 0;
  });
}

int32_t SelectFolder(int32_t handle, const char* name, int32_t claimRecent, FolderStatus* status) {
  // A null name deselects and needs no status record; a named select needs a valid one.
  if (name && !ValidStatus(status)) return Fail(kMailErrorUndefined);
  return WithFolders(handle, [&](Store& store, Session& session) -> int32_t {
    if (!name) {
      store.Deselect(session);
      return 0;
    }
    FolderCounts counts;
    if (const MailError error = store.Select(session, name, claimRecent != 0, counts); error != 0) return Fail(error);
    FillStatus(counts, status);
    return 0;
  });
}

int32_t FolderChanged(int32_t handle) {
  return WithFolders(handle, [&](Store& store, Session& session) -> int32_t {
    // The answer is 1 or 0, or -1 when the handle fails.
    return store.FolderChanged(session) ? 1 : 0;
  });
}

int32_t GetFolderMessages(int32_t handle, FolderMessage* messages, int32_t capacity) {
  // A null array is allowed only with capacity 0.
  if (capacity < 0 || (!messages && capacity > 0)) return Fail(kMailErrorUndefined);
  return WithFolders(handle, [&](Store& store, Session& session) -> int32_t {
    const int32_t count = store.ListFolder(session, messages, capacity);
    // A negative count from the store becomes kMailErrorNoFolder.
    return count < 0 ? Fail(kMailErrorNoFolder) : count;
  });
}

int32_t GetMessageTime(int32_t handle, uint32_t uid, int64_t* seconds) {
  if (!seconds) return Fail(kMailErrorUndefined);
  return WithFolders(handle,
                     [&](Store& store, Session& session) { return Done(store.MessageTime(session, uid, *seconds)); });
}

int32_t ReadFolderMessage(int32_t handle, uint32_t uid, int64_t offset, char* buffer, int32_t capacity) {
  // capacity is checked non-negative, so its cast to size_t cannot wrap. A negative answer from
  // the store becomes kMailErrorNoMessage.
  if (!buffer || capacity < 0 || offset < 0) return Fail(kMailErrorUndefined);
  return WithFolders(handle, [&](Store& store, Session& session) -> int32_t {
    const int64_t got = store.ReadFolderMessage(session, uid, offset, buffer, static_cast<size_t>(capacity));
    return got < 0 ? Fail(kMailErrorNoMessage) : static_cast<int32_t>(got);
  });
}

int32_t SetMessageFlags(int32_t handle, uint32_t uid, uint32_t flags) {
  return WithFolders(handle, [&](Store& store, Session& session) { return Done(store.SetFlags(session, uid, flags)); });
}

int32_t ExpungeMessages(int32_t handle, const uint32_t* uids, int32_t count) {
  if (count < 0 || (!uids && count > 0)) return Fail(kMailErrorUndefined);
  return WithFolders(handle, [&](Store& store, Session& session) -> int32_t {
    int32_t removed = 0;
    const MailError error = store.Expunge(session, uids, static_cast<size_t>(count), removed);
    // On success the answer is the number of messages removed, not 0.
    return error == 0 ? removed : Fail(error);
  });
}

int32_t CopyMessages(int32_t handle, const uint32_t* uids, int32_t count, const char* target, int32_t move,
                     uint32_t* newUids, uint32_t* uidValidity) {
  if (!target) return Fail(kMailErrorBadFolderName);
  // newUids is needed only when there are UIDs to copy; uidValidity is required even for count 0.
  if (count < 0 || (count > 0 && (!uids || !newUids)) || !uidValidity) return Fail(kMailErrorUndefined);
  return WithFolders(handle, [&](Store& store, Session& session) {
    return Done(store.Copy(session, uids, static_cast<size_t>(count), target, move != 0, newUids, *uidValidity));
  });
}

int32_t AppendMessage(int32_t handle, const char* folder, int fd, uint32_t flags, int64_t seconds, uint32_t* uid,
                      uint32_t* uidValidity) {
  if (!folder) return Fail(kMailErrorBadFolderName);
  // seconds must be non-negative; fd is passed to the store unread.
  if (fd < 0 || !uid || !uidValidity || seconds < 0) return Fail(kMailErrorUndefined);
  return WithFolders(handle, [&](Store& store, Session& session) {
    return Done(store.Append(session, folder, fd, flags, seconds, *uid, *uidValidity));
  });
}

int32_t GetMailChangeDescriptor(void) {
  try {
    Store* store = mailbox::CurrentStore();
    // This answers -1 directly rather than through Fail, both with no store and on a throw.
    return store ? store->ChangeDescriptor() : -1;
  } catch (...) {
    return -1;
  }
}

// Nothing can be returned here, so a throw from the store is dropped.
void TakeMailChanges(void) {
  try {
    if (Store* store = mailbox::CurrentStore()) store->TakeAllChanges();
  } catch (...) {
    // The next call looks again.
  }
}

}  // extern "C"
