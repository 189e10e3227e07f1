// The store's message side: handles, delivery and POP3 sessions.
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <unordered_set>

#include "mailbox/Database.h"
#include "mailbox/Folders.h"
#include "mailbox/MailBox.h"
#include "mailbox/Store.h"
#include "mailbox/WireForm.h"

namespace mailbox {
namespace {

// Message numbers are reserved from the database this many at a time; a
// crash leaves at most this many unused, and no number is ever used twice.
constexpr int64_t kNumberBlock = 16;
constexpr size_t kReadChunk = 64 * 1024;

bool SamePassword(std::string_view stored, std::string_view given) {
  if (stored.size() != given.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    difference |= static_cast<unsigned char>(stored[i] ^ given[i]);
  }
  return difference == 0;
}

// A mailbox whose directory is gone is being removed (or was removed by
// hand; opening the store makes it again): try later.
MailError OpenFailure() { return errno == ENOENT ? kMailErrorTryLater : kMailErrorUndefined; }

}  // namespace

std::optional<MailBoxTarget> Store::Authenticate(std::string_view address, const char* password,
                                                 MailError& error) {
  RefreshIfChanged();
  std::optional<MailBoxTarget> target;
  std::string storedPassword;
  const auto find = [&] {
    std::shared_lock catalog(catalogMutex_);
    const Resolved resolved = ResolveLocked(address);
    target = TargetLocked(resolved.domain, resolved.mailbox);
    if (target) {
      storedPassword = catalog_.Domain(resolved.domain)
                           ->mailBoxes[static_cast<size_t>(resolved.mailbox)]
                           .password;
    }
  };
  find();
  if (!target) {
    RefreshIfChanged(true);
    find();
  }
  if (!target) {
    error = kMailErrorNoMailBox;
    return std::nullopt;
  }
  // A mailbox without a password (just created) takes no logins.
  if (password && (storedPassword.empty() || !SamePassword(storedPassword, password))) {
    error = kMailErrorBadPassword;
    return std::nullopt;
  }
  return target;
}

void Store::NoteLogin(const MailBoxTarget& target, const uint8_t* ip) {
  if (!ip) return;
  try {
    RecordLogin(target, PackIp(ip));
  } catch (const DatabaseError&) {
    // The login stands; only its record for relaying is missing.
  }
}

void Store::NoteFoldersLogin(const MailBoxTarget& target, const uint8_t* ip) {
  constexpr int64_t kRecordedLately = 60;
  if (!ip) return;
  const uint32_t packed = PackIp(ip);
  {
    std::shared_lock catalog(catalogMutex_);
    const DomainRecord* domain = catalog_.Domain(catalog_.FindDomain(target.domain));
    const int32_t index = domain ? domain->FindByName(target.name) : -1;
    if (index >= 0) {
      const MailBoxRecord& record = domain->mailBoxes[static_cast<size_t>(index)];
      const int64_t age = ::time(nullptr) - record.lastFromTime;
      if (record.lastFromIp == packed && age >= 0 && age < kRecordedLately) return;
    }
  }
  try {
    RecordLogin(target, packed, true);
  } catch (const DatabaseError&) {
    // The login stands; only its record for relaying is missing.
  }
}

int32_t Store::OpenHandle(std::string_view address, const char* password, const uint8_t* ip,
                          MailError& error) {
  std::optional<MailBoxTarget> target = Authenticate(address, password, error);
  if (!target) return -1;
  auto session = std::make_shared<Session>();
  session->target = std::move(*target);
  if (password) {
    switch (maildir::TryLock(session->target.dir, session->lock)) {
      case maildir::LockResult::kLocked:
        break;
      case maildir::LockResult::kBusy:
        error = kMailErrorLocked;
        return -1;
      case maildir::LockResult::kError:
        error = kMailErrorUndefined;
        return -1;
    }
    maildir::CleanTmp(session->target.dir);
    ListMessages(*session);
    NoteLogin(session->target, ip);
  }
  return AddSession(std::move(session));
}

int32_t Store::OpenCreated(std::string_view domain, std::string_view name) {
  std::optional<MailBoxTarget> target;
  {
    std::shared_lock catalog(catalogMutex_);
    const int32_t domainIndex = catalog_.FindDomain(domain);
    const DomainRecord* record = catalog_.Domain(domainIndex);
    if (record) target = TargetLocked(domainIndex, record->FindByName(name));
  }
  if (!target) return -1;
  auto session = std::make_shared<Session>();
  session->target = std::move(*target);
  return AddSession(std::move(session));
}

int32_t Store::AddSession(std::shared_ptr<Session> session) {
  std::lock_guard lock(sessionsMutex_);
  for (;;) {
    const int32_t handle = nextHandle_;
    nextHandle_ = nextHandle_ == INT32_MAX ? kFirstHandle : nextHandle_ + 1;
    if (sessions_.emplace(handle, session).second) return handle;
  }
}

std::shared_ptr<Session> Store::FindHandle(int32_t handle) {
  std::lock_guard lock(sessionsMutex_);
  const auto found = sessions_.find(handle);
  return found == sessions_.end() ? nullptr : found->second;
}

size_t Store::OpenHandleCount() {
  std::lock_guard lock(sessionsMutex_);
  return sessions_.size();
}

// Messages still marked are removed now, and their removal flushed, before
// the lock is let go.
void Store::CloseHandle(int32_t handle) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(sessionsMutex_);
    const auto found = sessions_.find(handle);
    if (found == sessions_.end()) return;
    session = std::move(found->second);
    sessions_.erase(found);
  }
  std::lock_guard lock(session->mutex);
  RemoveMarked(*session);
}

// The size and message count kept in the catalog shrink by what was
// removed; should the update fail, the next opening of the store corrects
// them.
bool Store::RemoveMarked(Session& session) {
  int64_t removedSize = 0;
  int64_t removedCount = 0;
  bool all = true;
  std::vector<std::string> foreignNames;
  for (size_t i = 0; i < session.messages.size(); ++i) {
    maildir::MessageFile& file = session.messages[i];
    if (!session.deleted[i] || file.removed) continue;
    if (!maildir::Remove(session.target.dir, file)) {
      all = false;
      continue;
    }
    file.removed = true;
    removedSize += file.size;
    ++removedCount;
    if (!maildir::ParsesAsOwnName(file.name)) foreignNames.emplace_back(maildir::BaseName(file.name));
  }
  if (removedCount == 0) return all;
  maildir::SyncDirectory(session.target.dir + "/new");
  maildir::SyncDirectory(session.target.dir + "/cur");
  std::lock_guard db(dbMutex_);
  Transaction transaction(*db_);
  CountInFolder(session.target.id, folders::kInbox, -removedSize, -removedCount, 0);
  for (const std::string& name : foreignNames) ForgetForeign(*db_, session.target.id, name);
  transaction.Commit();
  return all;
}

// A file may also carry a number its folder already has (copied by hand
// from another folder): its own name's number is then not its UID, and it
// is numbered as another program's file.
void Store::NumberForeign(int64_t mailboxId, std::string_view folder, std::vector<maildir::MessageFile>& files) {
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  for (size_t i = 1; i < files.size(); ++i) {
    if (files[i].number != 0 && files[i].number == files[i - 1].number) files[i].number = 0;
  }
  if (std::none_of(files.begin(), files.end(), [](const auto& f) { return f.number == 0; })) return;
  MailBoxRuntime& runtime = Runtime(mailboxId);
  std::lock_guard delivery(runtime.deliveryMutex);
  std::lock_guard db(dbMutex_);
  std::vector<std::pair<maildir::MessageFile*, std::string>> unknown;
  for (maildir::MessageFile& file : files) {
    if (file.number != 0) continue;
    std::string name = ForeignKey(folder, maildir::BaseName(file.name));
    Statement known(*db_, "SELECT number FROM foreign_messages WHERE mailbox_id = ? AND name = ?");
    known.Bind(1, mailboxId).Bind(2, name);
    if (known.Step()) {
      file.number = static_cast<uint32_t>(known.Int(0));
    } else {
      unknown.emplace_back(&file, std::move(name));
    }
  }
  // Many at once (a Maildir another program filled): one reservation and
  // one commit for all of them.
  if (!unknown.empty() && ReserveNumbers(runtime, mailboxId, unknown.size())) {
    Transaction transaction(*db_);
    uint32_t highest = 0;
    for (auto& [file, name] : unknown) {
      file->number = NextNumber(runtime, mailboxId);
      highest = std::max(highest, file->number);
      Statement add(*db_, "INSERT INTO foreign_messages(mailbox_id, name, number) VALUES(?, ?, ?)");
      add.Bind(1, mailboxId).Bind(2, name).Bind(3, int64_t{file->number}).Run();
    }
    CountInFolder(mailboxId, folder, 0, 0, highest + 1);
    transaction.Commit();
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
}

void Store::ListMessages(Session& session) {
  std::vector<maildir::MessageFile> files = maildir::List(session.target.dir);
  NumberForeign(session.target.id, folders::kInbox, files);
  if (!session.listed) {
    session.deleted.assign(files.size(), false);
    session.messages = std::move(files);
    session.listed = true;
    return;
  }
  std::unordered_set<uint32_t> known;
  for (const maildir::MessageFile& file : session.messages) known.insert(file.number);
  for (maildir::MessageFile& file : files) {
    if (known.count(file.number) != 0) continue;
    session.messages.push_back(std::move(file));
    session.deleted.push_back(false);
  }
}

Store::MailBoxRuntime& Store::Runtime(int64_t mailboxId) {
  std::lock_guard lock(runtimeMutex_);
  auto& runtime = runtime_[mailboxId];
  if (!runtime) runtime = std::make_unique<MailBoxRuntime>();
  return *runtime;
}

// Numbers come from the store-wide counter. The caller holds dbMutex_.
uint32_t Store::NextNumber(MailBoxRuntime& runtime, int64_t mailboxId) {
  if (!ReserveNumbers(runtime, mailboxId, 1)) return 0;
  return runtime.nextNumber++;
}

// A block is reserved in a commit of its own (outside any transaction), so
// that a number is never handed out twice whatever happens to what it
// numbers; what is left of the block before is let go (numbers may skip,
// never repeat or go back).
bool Store::ReserveNumbers(MailBoxRuntime& runtime, int64_t, size_t wanted) {
  if (runtime.nextNumber != 0 && runtime.numberLimit - runtime.nextNumber >= wanted) return true;
  const int64_t block = std::max<int64_t>(kNumberBlock, static_cast<int64_t>(wanted));
  Statement reserve(*db_, "UPDATE message_numbers SET next = next + ? RETURNING next");
  reserve.Bind(1, block);
  if (!reserve.Step()) return false;
  const int64_t end = reserve.Int(0);
  reserve.Run();
  if (end - block < 1 || end > int64_t{INT32_MAX}) throw DatabaseError("message numbers exhausted");
  runtime.nextNumber = static_cast<uint32_t>(end - block);
  runtime.numberLimit = static_cast<uint32_t>(end);
  return true;
}

// The draft is complete; flush it, number it, then, in one transaction, make
// sure the mailbox still exists, check its quota against the size kept in
// its row, move the message into its folder and count its size. A removal
// of the mailbox (by this process or another) commits either before, and
// the delivery fails with a temporary error, or after, and takes the
// message with it. Numbering and renaming happen under the mailbox's lock
// so that numbers grow in the order messages appear.
MailError Store::Publish(const MailBoxTarget& target, maildir::Draft& draft, const Placement& place,
                         uint32_t* published) {
  if (!draft.Sync() || draft.WireSize() > INT32_MAX) return kMailErrorUndefined;
  MailBoxRuntime& runtime = Runtime(target.id);
  {
    std::lock_guard delivery(runtime.deliveryMutex);
    std::lock_guard db(dbMutex_);
    // Reserved in a commit of its own, flushed to disk: a number is never
    // handed out twice, whatever happens to the transaction below.
    const uint32_t number = NextNumber(runtime, target.id);
    if (number == 0) return kMailErrorTryLater;
    // The message file and its directory are flushed themselves, and a size
    // lost to a crash is corrected when the store opens, so this commit need
    // not wait for the disk.
    Database::RelaxedCommits relaxed(*db_);
    Transaction transaction(*db_);
    Statement row(*db_, "SELECT quota, size FROM mailboxes WHERE id = ?");
    row.Bind(1, target.id);
    if (!row.Step()) return kMailErrorTryLater;
    const int64_t quota = row.Int(0);
    const int64_t size = row.Int(1);
    if (quota > 0 && size + draft.Size() > quota) return kMailErrorFull;
    if (place.seconds > 0) draft.SetTime(place.seconds);
    if (!draft.Publish(number, place.flags)) return kMailErrorUndefined;
    try {
      CountInFolder(target.id, place.folder, draft.Size(), 1, number + 1);
      transaction.Commit();
    } catch (...) {
      draft.Withdraw();
      throw;
    }
    if (published) *published = number;
  }
  return draft.SyncPublished() ? 0 : kMailErrorUndefined;
}

MailError Store::Deliver(const MailBoxTarget& target, std::string_view header,
                         std::string_view data) {
  if (!CurrentQuota(target)) return kMailErrorTryLater;
  maildir::Draft draft(target.dir);
  if (!draft.Open()) return OpenFailure();
  if (!draft.Append(header) || !draft.Append(data)) return kMailErrorUndefined;
  return Publish(target, draft, {folders::kInbox, std::nullopt});
}

// The file is read from its start with pread, whatever its position.
MailError Store::DeliverFromFile(const MailBoxTarget& target, std::string_view header, int fd) {
  if (!CurrentQuota(target)) return kMailErrorTryLater;
  maildir::Draft draft(target.dir);
  if (!draft.Open()) return OpenFailure();
  if (!draft.Append(header)) return kMailErrorUndefined;
  SmtpUnstuffer unstuffer;
  std::string chunk(kReadChunk, '\0');
  std::string plain;
  off_t offset = 0;
  while (!unstuffer.Done()) {
    const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return kMailErrorUndefined;
    }
    if (got == 0) break;
    offset += got;
    plain.clear();
    unstuffer.Feed(std::string_view(chunk.data(), static_cast<size_t>(got)), plain);
    if (!draft.Append(plain)) return kMailErrorUndefined;
  }
  return Publish(target, draft, {folders::kInbox, std::nullopt});
}

MailError Store::DeliverToAll(int32_t domain, std::string_view header, int fd) {
  RefreshIfChanged();
  std::vector<MailBoxTarget> targets;
  {
    std::shared_lock catalog(catalogMutex_);
    const DomainRecord* record = catalog_.Domain(domain);
    if (!record) return kMailErrorUndefined;
    for (size_t i = 0; i < record->mailBoxes.size(); ++i) {
      targets.push_back(*TargetLocked(domain, static_cast<int32_t>(i)));
    }
  }
  MailError result = 0;
  for (const MailBoxTarget& target : targets) {
    try {
      const MailError error = DeliverFromFile(target, header, fd);
      if (error != 0) result = error;
    } catch (const std::exception&) {
      result = kMailErrorUndefined;  // the other mailboxes still get their copy
    }
  }
  return result;
}

}  // namespace mailbox
