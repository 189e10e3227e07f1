// The store's folder side, for IMAP: a mailbox's folders and their rows,
// message flags, copies and appends, and the indexes of selected folders
// that the folders' watch keeps current.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unordered_map>

#include "mailbox/Database.h"
#include "mailbox/Folders.h"
#include "mailbox/MailBox.h"
#include "mailbox/Store.h"

namespace mailbox {
namespace {

// Both LinkOrCopy and Append move message bytes through a buffer of this size (64 KiB), so neither
// ever holds a whole message in memory.
constexpr size_t kReadChunk = 64 * 1024;
// Folder indexes kept after their last selection: this many, of folders of
// at most kKeptMessages messages each.
constexpr size_t kKeptIndexes = 16;
// Keep holds strong references to at most kKeptIndexes indexes, and only for folders of up to this
// many messages. A larger folder's index lives only while some session has it selected.
constexpr size_t kKeptMessages = 20000;

// stat follows symbolic links, and any failure of stat counts as "not a directory".
bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Database integers are forced into 0..UINT32_MAX. For example, -5 becomes 0 and 2^33 becomes
// 4294967295.
uint32_t Clamp32(int64_t value) { return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, UINT32_MAX)); }

// Flags are read from the file name alone, with no access to the file.
bool HasFlag(const maildir::MessageFile& file, uint32_t flag) { return (folders::FlagsOf(file.name) & flag) != 0; }

// A second name for a message file: a hard link, or a copy where the file
// system refuses links.
bool LinkOrCopy(const std::string& from, const std::string& to, const std::string& tmpDir) {
  // A hard link is tried first because it costs no copying. CopyFiles relies on messages never
  // changing, so both names may share one file.
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  // ENOENT (the source went away) and EEXIST (the name is taken) would fail for a copy as well.
  // Only other errors, such as a file system that refuses links, fall through to copying.
  if (errno == ENOENT || errno == EEXIST) return false;
  maildir::Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.Valid()) return false;
  // The copy is written under a unique name in the target's tmp directory. It takes its final name
  // only when it is complete and synced, so a reader never sees half a message.
  const std::string tmp = tmpDir + "/" + maildir::UniqueName();
  // O_EXCL makes the open fail rather than write into a file that already has this name.
  maildir::Fd copy(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!copy.Valid()) return false;
  std::string chunk(kReadChunk, '\0');
  bool ok = true;
  for (;;) {
    // EINTR restarts the read. A result of 0 ends the copy with success and a negative result ends
    // it with failure.
    const ssize_t got = ::read(source.Get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    // The inner loop writes until the whole chunk is out, so a short write continues from done.
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t wrote = ::write(copy.Get(), chunk.data() + done, static_cast<size_t>(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      // A write of 0 bytes counts as failure, so the loop cannot spin without making progress.
      ok = wrote > 0;
      // Clamping at 0 keeps done from moving backwards when ok has just turned false; the loop
      // then exits.
      done += std::max<ssize_t>(wrote, 0);
    }
    if (!ok) break;
  }
  // The order is fsync, then close, then rename, and the && chain stops at the first step that
  // fails. Release hands the descriptor to close here, so the Fd does not close it a second time.
  ok = ok && ::fsync(copy.Get()) == 0 && ::close(copy.Release()) == 0 && ::rename(tmp.c_str(), to.c_str()) == 0;
  // When the rename succeeded there is no tmp name left, so this unlink runs only for copies that
  // never reached their final name.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// Counts are added to, never reset, so Status and Select zero counts before calling. Example: with
// recentUid 10 and numbers 8, 10 and 12, recent becomes 2. bytes sums listSize, not size.
void FillCounts(const std::vector<maildir::MessageFile>& files, uint32_t recentUid, FolderCounts& counts) {
  counts.messages = static_cast<uint32_t>(files.size());
  for (const maildir::MessageFile& file : files) {
    if (!HasFlag(file, folders::kSeen)) ++counts.unseen;
    if (file.number >= recentUid) ++counts.recent;
    counts.bytes += file.listSize;
  }
}

// The last file is taken as the highest-numbered. Example: stored 5 and last number 9 give 10;
// stored 12 with the same files gives 12; an empty folder gives the stored value.
uint32_t UidNextOf(uint32_t stored, const std::vector<maildir::MessageFile>& files) {
  return files.empty() ? stored : std::max(stored, files.back().number + 1);
}

}  // namespace

// Builds the key under which foreign_messages keeps the number of another program's file. INBOX
// files use the bare base name, while other folders use "folder/base", for example "Work/x".
// DeleteFolder and RenameFolder match keys by that "folder/" prefix.
std::string ForeignKey(std::string_view folder, std::string_view base) {
  if (folder == folders::kInbox) return std::string(base);
  return std::string(folder) + "/" + std::string(base);
}

// Drops the kept number once the file has left its folder, so the key can be reused.
void ForgetForeign(Database& db, int64_t mailboxId, const std::string& key) {
  Statement forget(db, "DELETE FROM foreign_messages WHERE mailbox_id = ? AND name = ?");
  forget.Bind(1, mailboxId).Bind(2, key).Run();
}

// ------------------------------------------------------------------ rows

std::optional<Store::FolderRow> Store::ReadFolderRow(int64_t mailboxId, std::string_view folder) {
  // Returns nullopt when the folder has no row yet. The caller holds dbMutex_, as every caller
  // shown does.
  Statement row(*db_, "SELECT id, uid_validity, uid_next, recent_uid FROM folders WHERE mailbox_id = ? AND name = ?");
  row.Bind(1, mailboxId).Bind(2, folder);
  if (!row.Step()) return std::nullopt;
  return FolderRow{row.Int(0), Clamp32(row.Int(1)), Clamp32(row.Int(2)), Clamp32(row.Int(3))};
}

// Creating a row takes a new UID validity from the one-row folder_validity counter. The value is
// MAX(last + 1, now in seconds), so it always rises, even when the clock goes back: with last 1000
// and now 900 it gives 1001.
Store::FolderRow Store::EnsureFolderRow(int64_t mailboxId, std::string_view folder) {
  if (auto row = ReadFolderRow(mailboxId, folder)) return *row;
  Statement next(*db_,
                 "UPDATE folder_validity SET last = MAX(last + 1, CAST(strftime('%s', 'now') AS INTEGER)) "
                 "RETURNING last");
  // Reached only when the counter table has no row to update.
  if (!next.Step()) throw DatabaseError("no folder validity counter");
  const int64_t validity = next.Int(0);
  // The statement is run to its end after its single RETURNING row has been read.
  next.Run();
  // uid_next and recent_uid are left to the column defaults, which is why the row is read back
  // afterwards.
  Statement insert(*db_, "INSERT INTO folders(mailbox_id, name, uid_validity) VALUES(?, ?, ?)");
  insert.Bind(1, mailboxId).Bind(2, folder).Bind(3, validity).Run();
  return *ReadFolderRow(mailboxId, folder);
}

// The mailbox's totals (its quota counts every folder) and the folder's
// own; uidNext raises the folder's next UID.
void Store::CountInFolder(int64_t mailboxId, std::string_view folder, int64_t size, int64_t messages,
                          uint32_t uidNext) {
  // The mailbox's own totals are skipped when nothing is added or removed, as when Select only
  // raises uid_next. MAX(0, ...) keeps the sizes and counts from going below zero.
  if (size != 0 || messages != 0) {
    Statement total(*db_,
                    "UPDATE mailboxes SET size = MAX(0, size + ?), messages = MAX(0, messages + ?) WHERE id = ?");
    total.Bind(1, size).Bind(2, messages).Bind(3, mailboxId).Run();
  }
  // The folder row is always updated. Because uid_next = MAX(uid_next, ?), passing 0 leaves it
  // unchanged, and it can never fall.
  Statement own(*db_,
                "UPDATE folders SET size = MAX(0, size + ?), messages = MAX(0, messages + ?), "
                "uid_next = MAX(uid_next, ?) WHERE mailbox_id = ? AND name = ?");
  own.Bind(1, size).Bind(2, messages).Bind(3, int64_t{uidNext}).Bind(4, mailboxId).Bind(5, folder).Run();
}

// A folder counts as existing exactly when its cur subdirectory is a directory.
bool Store::FolderExists(const MailBoxTarget& target, std::string_view folder) const {
  return IsDirectory(folders::Directory(target.dir, folder) + "/cur");
}

// The name is made canonical first. The folder out-parameter is written only on success.
MailError Store::ExistingFolder(const Session& session, std::string_view name, std::string& folder) const {
  const auto canonical = folders::Canonical(name);
  if (!canonical) return kMailErrorBadFolderName;
  if (!FolderExists(session.target, *canonical)) return kMailErrorNoFolder;
  folder = *canonical;
  return 0;
}

// Lists the folder from disk, then has NumberForeign give numbers to files not named by this
// store.
std::vector<maildir::MessageFile> Store::FolderFiles(int64_t mailboxId, std::string_view folder,
                                                     const std::string& dir) {
  std::vector<maildir::MessageFile> files = maildir::List(dir);
  NumberForeign(mailboxId, folder, files);
  return files;
}

// ------------------------------------------------------------- folders

int32_t Store::OpenFolders(std::string_view address, const char* password, const uint8_t* ip, MailError& error) {
  // A null password is passed on as an empty one.
  std::optional<MailBoxTarget> target = Authenticate(address, password ? password : "", error);
  if (!target) return -1;
  auto session = std::make_shared<Session>();
  session->target = std::move(*target);
  // Marks this handle as a folder session, as opposed to one opened by OpenHandle.
  session->folders = true;
  // The special folders exist before the login is recorded and the handle is returned.
  EnsureSpecialFolders(session->target);
  NoteFoldersLogin(session->target, ip);
  return AddSession(std::move(session));
}

// Looked at on every login: four directories. Only a mailbox that lacks one
// (a new one, or one the user removed a folder of) makes and subscribes it.
void Store::EnsureSpecialFolders(const MailBoxTarget& target) {
  std::vector<std::string_view> missing;
  for (std::string_view folder : folders::kSpecialFolders) {
    if (!FolderExists(target, folder)) missing.push_back(folder);
  }
  // The usual case, where all four folders exist, ends here without ever taking dbMutex_.
  if (missing.empty()) return;
  std::lock_guard db(dbMutex_);
  Transaction transaction(*db_);
  // INBOX gets its row and subscription whenever any special folder is missing. INSERT OR IGNORE
  // makes repeating that harmless.
  EnsureFolderRow(target.id, folders::kInbox);
  Statement inbox(*db_, "INSERT OR IGNORE INTO subscriptions(mailbox_id, name) VALUES(?, ?)");
  inbox.Bind(1, target.id).Bind(2, folders::kInbox).Run();
  for (std::string_view folder : missing) {
    // A folder that cannot be made gets no row and no subscription, so the next login tries again.
    if (!folders::MakeFolder(folders::Directory(target.dir, folder))) continue;
    EnsureFolderRow(target.id, folder);
    Statement subscribe(*db_, "INSERT OR IGNORE INTO subscriptions(mailbox_id, name) VALUES(?, ?)");
    subscribe.Bind(1, target.id).Bind(2, folder).Run();
  }
  transaction.Commit();
}

// Without subscribed, the list is INBOX followed by the folders found on disk.
MailError Store::FolderNames(Session& session, bool subscribed, std::vector<std::string>& names) {
  names.clear();
  if (!subscribed) {
    names.emplace_back(folders::kInbox);
    for (std::string& folder : folders::OnDisk(session.target.dir)) names.push_back(std::move(folder));
    return 0;
  }
  std::lock_guard db(dbMutex_);
  // The expression name != 'INBOX' is 0 for INBOX, which sorts it first, then the rest sort by
  // name. The rows are read as stored; no folder's existence is checked.
  Statement rows(*db_, "SELECT name FROM subscriptions WHERE mailbox_id = ? ORDER BY name != 'INBOX', name");
  rows.Bind(1, session.target.id);
  while (rows.Step()) names.push_back(rows.Text(0));
  return 0;
}

MailError Store::MakeFolderWithParents(const MailBoxTarget& target, const std::string& folder) {
  // The chain is the folder's parents followed by the folder itself, so each one is made after the
  // folder above it.
  std::vector<std::string> chain = folders::Parents(folder);
  chain.push_back(folder);
  std::lock_guard db(dbMutex_);
  for (const std::string& name : chain) {
    // INBOX and folders already on disk are skipped, so calling this on an existing chain changes
    // nothing.
    if (name == folders::kInbox || FolderExists(target, name)) continue;
    // A row left by a folder that was removed by hand holds UIDs the new
    // folder must not show again: the folder starts with a fresh validity.
    Statement stale(*db_, "DELETE FROM folders WHERE mailbox_id = ? AND name = ?");
    stale.Bind(1, target.id).Bind(2, name).Run();
    // The first folder that cannot be made ends the chain. Parents made before it stay.
    if (!folders::MakeFolder(folders::Directory(target.dir, name))) return kMailErrorUndefined;
    EnsureFolderRow(target.id, name);
  }
  return 0;
}

MailError Store::CreateFolder(Session& session, std::string_view name) {
  // INBOX always exists, so creating it reports FolderExists.
  const auto canonical = folders::Canonical(name);
  if (!canonical) return kMailErrorBadFolderName;
  if (*canonical == folders::kInbox || FolderExists(session.target, *canonical)) return kMailErrorFolderExists;
  return MakeFolderWithParents(session.target, *canonical);
}

// The folder's Maildir is moved away first, so that once the client is told
// the folder is gone it is; the rows follow (a crash in between leaves rows
// that the next opening of the store corrects).
MailError Store::DeleteFolder(Session& session, std::string_view name) {
  std::string folder;
  if (const MailError error = ExistingFolder(session, name, folder); error != 0) return error;
  // INBOX cannot be deleted, and neither can a folder that still holds other folders; both report
  // FolderInUse.
  if (folder == folders::kInbox) return kMailErrorFolderInUse;
  for (const std::string& other : folders::OnDisk(session.target.dir)) {
    if (folders::IsInside(other, folder)) return kMailErrorFolderInUse;
  }
  const std::string dir = folders::Directory(session.target.dir, folder);
  // The usage is measured while the Maildir is still in place, so that it can be subtracted from
  // the totals below.
  maildir::Usage usage = maildir::TotalUsage(dir);
  std::string moved;
  if (!maildir::MoveAway(dir, TrashDir(), moved)) return kMailErrorUndefined;
  {
    std::lock_guard lock(foldersMutex_);
    // An empty newDir drops the folder's index from the map and marks it stale. Nothing points at
    // the old directory afterwards.
    IndexesMoved(dir, std::string(), std::string_view());
  }
  {
    std::lock_guard db(dbMutex_);
    Transaction transaction(*db_);
    // The mailbox totals are reduced before the folder's row, which CountInFolder also touches, is
    // deleted.
    CountInFolder(session.target.id, folder, -usage.size, -usage.messages, 0);
    Statement remove(*db_, "DELETE FROM folders WHERE mailbox_id = ? AND name = ?");
    remove.Bind(1, session.target.id).Bind(2, folder).Run();
    // Prefix matching uses substr with the prefix length. For "Work", the prefix "Work/" (5
    // characters) matches "Work/x" but not "Workshop/x".
    const std::string prefix = folder + "/";
    Statement forget(*db_, "DELETE FROM foreign_messages WHERE mailbox_id = ? AND substr(name, 1, ?) = ?");
    forget.Bind(1, session.target.id).Bind(2, static_cast<int64_t>(prefix.size())).Bind(3, prefix).Run();
    transaction.Commit();
  }
  // The tree moved to trash is removed only after the commit. An empty moved means there is
  // nothing to remove.
  if (!moved.empty()) maildir::RemoveTree(moved);
  return 0;
}

// A folder is renamed with the folders inside it; their messages keep their
// UIDs and the folders their validity. Renaming INBOX moves its messages
// into a new folder instead.
MailError Store::RenameFolder(Session& session, std::string_view from, std::string_view to) {
  std::string source;
  if (const MailError error = ExistingFolder(session, from, source); error != 0) return error;
  const auto target = folders::Canonical(to);
  if (!target) return kMailErrorBadFolderName;
  // The target may not be INBOX or an existing folder.
  if (*target == folders::kInbox || FolderExists(session.target, *target)) return kMailErrorFolderExists;
  // A folder cannot move into itself: "a" may not become "a" or "a/b".
  if (*target == source || folders::IsInside(*target, source)) return kMailErrorBadFolderName;
  // Renaming INBOX makes the target folder and moves every INBOX message into it with new UIDs,
  // through CopyFiles with move set. INBOX itself stays.
  if (source == folders::kInbox) {
    if (const MailError error = MakeFolderWithParents(session.target, *target); error != 0) return error;
    std::vector<maildir::MessageFile> files = FolderFiles(session.target.id, source, session.target.dir);
    std::vector<uint32_t> newUids(files.size());
    return CopyFiles(session.target, source, files, *target, true, newUids.data());
  }
  // Only the parents are made here. The target directory itself comes into being through the
  // rename below.
  for (const std::string& parent : folders::Parents(*target)) {
    if (const MailError error = MakeFolderWithParents(session.target, parent); error != 0) return error;
  }
  // The list holds the source and every folder inside it, each renamed on its own below.
  std::vector<std::string> moving{source};
  for (const std::string& other : folders::OnDisk(session.target.dir)) {
    if (folders::IsInside(other, source)) moving.push_back(other);
  }
  // The lock order is foldersMutex_ before dbMutex_, the same as in Select.
  std::lock_guard lock(foldersMutex_);
  std::lock_guard db(dbMutex_);
  Transaction transaction(*db_);
  for (const std::string& old : moving) {
    // The part of the name after the source is kept. With source "a" and target "x", the folder
    // "a/b" becomes "x/b".
    const std::string renamed = *target + old.substr(source.size());
    const std::string oldDir = folders::Directory(session.target.dir, old);
    const std::string newDir = folders::Directory(session.target.dir, renamed);
    // A failed rename returns before the commit.
    if (::rename(oldDir.c_str(), newDir.c_str()) != 0) return kMailErrorUndefined;
    // The live index moves to the new directory and name and is marked stale, so it is listed
    // again before its next use.
    IndexesMoved(oldDir, newDir, renamed);
    // Rows still under the new name, left by a folder removed by hand, are deleted first.
    // Afterwards only the renamed folder's rows carry that name.
    for (const char* sql : {"DELETE FROM folders WHERE mailbox_id = ? AND name = ?",
                            "DELETE FROM subscriptions WHERE mailbox_id = ? AND name = ?"}) {
      Statement clear(*db_, sql);
      clear.Bind(1, session.target.id).Bind(2, renamed).Run();
    }
    for (const char* sql : {"UPDATE folders SET name = ? WHERE mailbox_id = ? AND name = ?",
                            "UPDATE subscriptions SET name = ? WHERE mailbox_id = ? AND name = ?"}) {
      Statement rename(*db_, sql);
      rename.Bind(1, renamed).Bind(2, session.target.id).Bind(3, old).Run();
    }
    // SQLite's substr is 1-based, so substr(name, n + 1) is the text after a prefix of n
    // characters. With old "a/b" the prefix "a/b/" has 4 characters, and "a/b/m1" becomes
    // "x/b/m1". Keys of inner folders also match the outer folder's shorter prefix, so they are
    // already renamed by its pass, with the same result.
    const std::string oldPrefix = old + "/";
    Statement keys(*db_,
                   "UPDATE foreign_messages SET name = ? || substr(name, ?) "
                   "WHERE mailbox_id = ? AND substr(name, 1, ?) = ?");
    keys.Bind(1, renamed + "/")
        .Bind(2, static_cast<int64_t>(oldPrefix.size() + 1))
        .Bind(3, session.target.id)
        .Bind(4, static_cast<int64_t>(oldPrefix.size()))
        .Bind(5, oldPrefix)
        .Run();
  }
  transaction.Commit();
  return 0;
}

// Subscribing requires the folder to exist. Unsubscribing accepts any canonical name, so a stale
// subscription can always be removed.
MailError Store::Subscribe(Session& session, std::string_view name, bool subscribed) {
  const auto canonical = folders::Canonical(name);
  if (!canonical) return kMailErrorBadFolderName;
  if (subscribed && !FolderExists(session.target, *canonical)) return kMailErrorNoFolder;
  std::lock_guard db(dbMutex_);
  Statement change(*db_, subscribed ? "INSERT OR IGNORE INTO subscriptions(mailbox_id, name) VALUES(?, ?)"
                                    : "DELETE FROM subscriptions WHERE mailbox_id = ? AND name = ?");
  change.Bind(1, session.target.id).Bind(2, *canonical).Run();
  return 0;
}

MailError Store::Status(Session& session, std::string_view name, FolderCounts& counts) {
  std::string folder;
  if (const MailError error = ExistingFolder(session, name, folder); error != 0) return error;
  const std::string dir = folders::Directory(session.target.dir, folder);
  std::vector<maildir::MessageFile> files;
  {
    std::lock_guard lock(foldersMutex_);
    TakeChanges();
    // The map holds weak references, so an index nobody holds any more locks to null.
    const auto found = indexes_.find(dir);
    const std::shared_ptr<FolderIndex> index = found == indexes_.end() ? nullptr : found->second.lock();
    // The cached messages are used only when the index is current and watched. Only then are they
    // known to match the disk without listing it.
    if (index && index->current && index->Watched()) files = index->messages;
  }
  // An empty file list also leads to a listing from disk.
  if (files.empty()) files = FolderFiles(session.target.id, folder, dir);
  std::lock_guard db(dbMutex_);
  // Status can create the row of a folder that has none yet, for example one made by another
  // program.
  const FolderRow row = EnsureFolderRow(session.target.id, folder);
  counts = FolderCounts{};
  counts.uidValidity = row.uidValidity;
  counts.uidNext = UidNextOf(row.uidNext, files);
  FillCounts(files, row.recentUid, counts);
  return 0;
}

MailError Store::Select(Session& session, std::string_view name, bool claimRecent, FolderCounts& counts) {
  // The old selection is dropped first, so a failed Select leaves nothing selected.
  Deselect(session);
  std::string folder;
  if (const MailError error = ExistingFolder(session, name, folder); error != 0) return error;
  std::lock_guard lock(foldersMutex_);
  TakeChanges();
  // IndexFor reuses or builds the index under foldersMutex_, and only then is dbMutex_ taken.
  std::shared_ptr<FolderIndex> index = IndexFor(session.target, folder);
  std::lock_guard db(dbMutex_);
  const FolderRow row = EnsureFolderRow(session.target.id, folder);
  counts = FolderCounts{};
  counts.uidValidity = row.uidValidity;
  counts.uidNext = UidNextOf(row.uidNext, index->messages);
  // The next UID is kept, so that it is the same for every later selection
  // even when the newest message is expunged meanwhile.
  if (counts.uidNext != row.uidNext) CountInFolder(session.target.id, folder, 0, 0, counts.uidNext);
  FillCounts(index->messages, row.recentUid, counts);
  // Without claiming, recentFrom equals uidNext, so no message is recent to this session.
  counts.recentFrom = counts.uidNext;
  // Claiming makes messages from the old recent_uid onwards recent to this session and moves
  // recent_uid up to uidNext for the next claimer. Example: with recent_uid 10 and uidNext 15,
  // this session sees 10 and above as recent, and the row becomes 15.
  if (claimRecent) {
    counts.recentFrom = row.recentUid;
    if (row.recentUid != counts.uidNext) {
      Statement claim(*db_, "UPDATE folders SET recent_uid = ? WHERE id = ?");
      claim.Bind(1, int64_t{counts.uidNext}).Bind(2, row.id).Run();
    }
  }
  session.selected = std::move(index);
  // Resets the serial the session last listed, so FolderChanged compares the new index afresh.
  session.listedSerial = 0;
  return 0;
}

void Store::Deselect(Session& session) {
  if (!session.selected) return;
  // The reader is reset because its saved position belongs to a message of the old folder.
  session.selected.reset();
  session.folderReader = maildir::WireReader(false);
  std::lock_guard lock(foldersMutex_);
  // Once the session's reference is gone, an index held by nobody else expires. ForgetUnused then
  // drops it together with its kernel watches.
  ForgetUnused();
}

// --------------------------------------------------------- the selection

FolderIndex* Store::CurrentIndex(Session& session) {
  // The caller holds foldersMutex_, as every caller shown does. Pending reports are applied first,
  // then a stale index is listed again from disk.
  FolderIndex* index = session.selected.get();
  if (!index) return nullptr;
  TakeChanges();
  if (!index->current) Bring(*index);
  return index;
}

bool Store::FolderChanged(Session& session) {
  std::lock_guard lock(foldersMutex_);
  FolderIndex* index = session.selected.get();
  if (!index) return false;
  // An unwatched index is forced stale, so each call lists the folder again.
  if (!index->Watched()) index->current = false;  // nothing reports its changes: look
  CurrentIndex(session);
  // A change is reported when the index's serial differs from the one ListFolder last handed to
  // this session.
  return index->serial != session.listedSerial;
}

int32_t Store::ListFolder(Session& session, FolderMessage* out, int32_t capacity) {
  std::lock_guard lock(foldersMutex_);
  FolderIndex* index = CurrentIndex(session);
  if (!index) return -1;
  const size_t count = index->messages.size();
  // At most capacity entries are written, and a negative capacity counts as 0.
  for (size_t i = 0; i < count && i < static_cast<size_t>(std::max(capacity, 0)); ++i) {
    const maildir::MessageFile& file = index->messages[i];
    out[i] = FolderMessage{file.number, folders::FlagsOf(file.name), file.listSize};
  }
  session.listedSerial = index->serial;
  // The full count comes back even when out was too small, so the caller can tell it needs a
  // larger buffer. The result is -1 when no folder is selected.
  return static_cast<int32_t>(std::min<size_t>(count, INT32_MAX));
}

MailError Store::MessageTime(Session& session, uint32_t uid, int64_t& seconds) {
  std::lock_guard lock(foldersMutex_);
  FolderIndex* index = CurrentIndex(session);
  maildir::MessageFile* file = index ? index->Find(uid) : nullptr;
  if (!file) return kMailErrorNoMessage;
  struct stat info {};
  if (::stat(maildir::PathOf(index->dir, *file).c_str(), &info) != 0) return kMailErrorNoMessage;
  seconds = info.st_mtime;
  return 0;
}

// A message is read as the index last knew it: only when that fails (it
// was renamed or removed just now) are the kernel's reports taken and the
// read tried once more. A FETCH of many messages thus reads the watch once.
int64_t Store::ReadFolderMessage(Session& session, uint32_t uid, int64_t offset, char* out, size_t capacity) {
  // The first attempt trusts the index unless it is already stale. The second attempt takes the
  // kernel's reports and relists if needed.
  for (int attempt = 0;; ++attempt) {
    maildir::MessageFile file;
    std::string dir;
    {
      std::lock_guard lock(foldersMutex_);
      FolderIndex* index = session.selected.get();
      // The entry and its directory are copied while foldersMutex_ is held. The disk read below
      // then runs without blocking other sessions.
      if (attempt > 0 || (index && !index->current)) index = CurrentIndex(session);
      maildir::MessageFile* found = index ? index->Find(uid) : nullptr;
      if (!found) return -1;
      file = *found;
      dir = index->dir;
    }
    // An unknown UID returns -1 above. A failed read on the second attempt is returned as it is.
    const int64_t got = session.folderReader.Read(dir, file, offset, out, capacity);
    if (got >= 0 || attempt > 0) return got;
    // The reader's saved position refers to the file as it was, so it is discarded before the
    // retry.
    session.folderReader = maildir::WireReader(false);
  }
}

// A message in new/ goes to cur/ with its flags, as every Maildir reader
// expects of a message that has been seen by a mail program.
MailError Store::SetFlags(Session& session, uint32_t uid, uint32_t flags) {
  std::lock_guard lock(foldersMutex_);
  FolderIndex* index = CurrentIndex(session);
  if (!index) return kMailErrorNoMessage;
  // A rename that fails with ENOENT is retried once, after the reports have updated this entry. A
  // second miss reports NoMessage.
  for (int attempt = 0; attempt < 2; ++attempt) {
    maildir::MessageFile* file = index->Find(uid);
    if (!file) return kMailErrorNoMessage;
    const std::string name = folders::WithFlags(file->name, flags & folders::kAllFlags);
    // Flags are masked to kAllFlags. A message already in cur/ under the same name needs no
    // rename.
    if (file->inCur && name == file->name) return 0;
    const std::string from = maildir::PathOf(index->dir, *file);
    const std::string to = index->dir + "/cur/" + name;
    // The watch later reports this rename too. ApplyChanges then finds the entry already matching,
    // so the serial is not raised a second time.
    if (::rename(from.c_str(), to.c_str()) == 0) {
      file->name = name;
      file->inCur = true;
      ++index->serial;
      return 0;
    }
    if (errno != ENOENT) return kMailErrorUndefined;
    // Any error other than ENOENT gives up at once with Undefined.
    TakeChanges();  // renamed or removed by another program just now
  }
  return kMailErrorNoMessage;
}

MailError Store::Expunge(Session& session, const uint32_t* uids, size_t count, int32_t& removed) {
  // Only UIDs whose file carries the Deleted flag are removed. Unknown UIDs and failed removals
  // are skipped without error.
  removed = 0;
  int64_t size = 0;
  std::vector<std::string> foreign;
  std::string folder;
  {
    std::lock_guard lock(foldersMutex_);
    FolderIndex* index = CurrentIndex(session);
    if (!index) return kMailErrorNoFolder;
    folder = index->folder;
    for (size_t i = 0; i < count; ++i) {
      maildir::MessageFile* file = index->Find(uids[i]);
      if (!file || !HasFlag(*file, folders::kDeleted)) continue;
      if (!maildir::Remove(index->dir, *file)) continue;
      // Size and name are read from the entry before Erase, which drops the entry that file points
      // to.
      size += file->size;
      ++removed;
      // Files not named by this store have a number kept in foreign_messages, which is forgotten
      // after the commit below.
      if (!maildir::ParsesAsOwnName(file->name)) foreign.push_back(ForeignKey(folder, maildir::BaseName(file->name)));
      index->Erase(uids[i]);
      ++index->serial;
    }
    // With nothing removed, neither the directories nor the database are touched.
    if (removed == 0) return 0;
    maildir::SyncDirectory(index->dir + "/new");
    maildir::SyncDirectory(index->dir + "/cur");
  }
  // The counts are updated after foldersMutex_ has been released, in one transaction.
  std::lock_guard db(dbMutex_);
  Transaction transaction(*db_);
  CountInFolder(session.target.id, folder, -size, -removed, 0);
  for (const std::string& key : foreign) ForgetForeign(*db_, session.target.id, key);
  transaction.Commit();
  return 0;
}

MailError Store::Copy(Session& session, const uint32_t* uids, size_t count, std::string_view target, bool move,
                      uint32_t* newUids, uint32_t& uidValidity) {
  // The target folder must exist.
  std::string to;
  if (const MailError error = ExistingFolder(session, target, to); error != 0) return error;
  std::vector<maildir::MessageFile> files;
  std::string from;
  {
    std::lock_guard lock(foldersMutex_);
    FolderIndex* index = CurrentIndex(session);
    if (!index) return kMailErrorNoFolder;
    from = index->folder;
    for (size_t i = 0; i < count; ++i) {
      const maildir::MessageFile* file = index->Find(uids[i]);
      // An unknown UID keeps its place as an empty entry, so files lines up with uids and newUids.
      // CopyFiles skips empty entries and leaves their UID at 0.
      files.push_back(file ? *file : maildir::MessageFile{});
    }
  }
  if (const MailError error = CopyFiles(session.target, from, files, to, move, newUids); error != 0) return error;
  // After a move, the moved entries leave the source index at once rather than waiting for the
  // watch's reports.
  if (move) {
    std::lock_guard lock(foldersMutex_);
    if (FolderIndex* index = session.selected.get()) {
      for (size_t i = 0; i < count; ++i) {
        // Only entries that were really placed, that is with a new UID other than 0, are erased.
        if (newUids[i] != 0) index->Erase(uids[i]);
      }
      ++index->serial;
    }
  }
  std::lock_guard db(dbMutex_);
  // The target's validity is returned with the new UIDs, so the client can pair them.
  uidValidity = EnsureFolderRow(session.target.id, to).uidValidity;
  return 0;
}

// Every copy gets a name of this store's with its new number, so its UID is
// in its name; a copy is a second link to the same file (messages never
// change), a move a rename. Numbers are taken and files placed under the
// mailbox's delivery lock, so that UIDs appear in the target in their
// order.
MailError Store::CopyFiles(const MailBoxTarget& target, std::string_view from, std::vector<maildir::MessageFile>& files,
                           std::string_view to, bool move, uint32_t* newUids) {
  // Lock order here is the mailbox's delivery lock, then dbMutex_. Callers hold neither
  // foldersMutex_ nor the database lock.
  const std::string fromDir = folders::Directory(target.dir, from);
  const std::string toDir = folders::Directory(target.dir, to);
  MailBoxRuntime& runtime = Runtime(target.id);
  std::lock_guard delivery(runtime.deliveryMutex);
  std::lock_guard db(dbMutex_);
  int64_t size = 0;
  for (const maildir::MessageFile& file : files) size += file.size;
  // Only a copy is checked against the quota, because a move leaves the mailbox's total unchanged.
  // A quota of 0 or below means no limit; with quota 1000 and size 900, copying 200 bytes gives
  // 1100 and reports Full. A missing mailbox row reports TryLater.
  if (!move) {
    Statement row(*db_, "SELECT quota, size FROM mailboxes WHERE id = ?");
    row.Bind(1, target.id);
    if (!row.Step()) return kMailErrorTryLater;
    if (row.Int(0) > 0 && row.Int(1) + size > row.Int(0)) return kMailErrorFull;
  }
  size = 0;
  int64_t copied = 0;
  uint32_t highest = 0;
  // Numbers for every file are reserved up front. Empty entries are skipped, so some reserved
  // numbers may go unused.
  if (!ReserveNumbers(runtime, target.id, files.size())) return kMailErrorTryLater;
  std::vector<std::string> foreign;
  for (size_t i = 0; i < files.size(); ++i) {
    newUids[i] = 0;
    maildir::MessageFile& file = files[i];
    // Empty entries, standing for unknown UIDs, keep newUids at 0.
    if (file.name.empty()) continue;
    const uint32_t number = NextNumber(runtime, target.id);
    if (number == 0) return kMailErrorTryLater;
    // The new name carries the new number and both sizes, so the number becomes the UID and
    // listings need not open the file to learn its sizes.
    std::string name = maildir::OwnName(number, maildir::UniqueName(), file.size, file.listSize);
    // Only messages in cur/ carry flags over; a message stays in new/ or cur/ as it was.
    if (file.inCur) name = folders::WithFlags(name, folders::FlagsOf(file.name));
    const std::string path = toDir + (file.inCur ? "/cur/" : "/new/") + name;
    const std::string source = maildir::PathOf(fromDir, file);
    // A move is a rename within the mailbox, while a copy uses LinkOrCopy with the target's tmp
    // directory for its staging.
    const bool placed = move ? ::rename(source.c_str(), path.c_str()) == 0 : LinkOrCopy(source, path, toDir + "/tmp");
    if (!placed) continue;
    newUids[i] = number;
    // Numbers rise in order, so highest ends as the largest placed number, and uid_next is raised
    // to highest + 1.
    highest = number;
    size += file.size;
    ++copied;
    if (move && !maildir::ParsesAsOwnName(file.name)) foreign.push_back(ForeignKey(from, maildir::BaseName(file.name)));
  }
  // The target's new/ and cur/ are synced, and for a move the source's as well.
  for (const char* sub : {"/new", "/cur"}) {
    maildir::SyncDirectory(toDir + sub);
    if (move) maildir::SyncDirectory(fromDir + sub);
  }
  // When nothing was placed, no database counts change.
  if (copied == 0) return 0;
  Transaction transaction(*db_);
  // For a move, the mailbox total goes up here and down again below by the same amount. For
  // example, moving 3 messages of 300 bytes gives +300 and then -300.
  CountInFolder(target.id, to, size, copied, highest + 1);
  if (move) CountInFolder(target.id, from, -size, -copied, 0);
  for (const std::string& key : foreign) ForgetForeign(*db_, target.id, key);
  transaction.Commit();
  return 0;
}

MailError Store::Append(Session& session, std::string_view name, int fd, uint32_t flags, int64_t seconds,
                        uint32_t& uid, uint32_t& uidValidity) {
  std::string folder;
  if (const MailError error = ExistingFolder(session, name, folder); error != 0) return error;
  // Only whether a quota can be read is checked here. nullopt, meaning the mailbox is gone,
  // reports TryLater.
  if (!CurrentQuota(session.target)) return kMailErrorTryLater;
  maildir::Draft draft(folders::Directory(session.target.dir, folder));
  if (!draft.Open()) return kMailErrorUndefined;
  std::string chunk(kReadChunk, '\0');
  // pread from offset 0 reads the whole source without moving fd's own position, and EINTR retries
  // the same offset.
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return kMailErrorUndefined;
    if (got == 0) break;
    offset += got;
    if (!draft.Append(std::string_view(chunk.data(), static_cast<size_t>(got)))) return kMailErrorUndefined;
  }
  // Flags of 0 give no placement flags at all, while others are masked to kAllFlags. Publish
  // places the draft and sets uid.
  const Placement place{folder, flags == 0 ? std::nullopt : std::optional<uint32_t>(flags & folders::kAllFlags),
                        seconds};
  if (const MailError error = Publish(session.target, draft, place, &uid); error != 0) return error;
  std::lock_guard db(dbMutex_);
  uidValidity = EnsureFolderRow(session.target.id, folder).uidValidity;
  return 0;
}

// --------------------------------------------------------------- indexes

int Store::ChangeDescriptor() {
  // The watch is created once, lazily. watchTried_ keeps a failed attempt from being repeated.
  std::lock_guard lock(foldersMutex_);
  // IndexFor holds the same once-only creation, so whichever of the two runs first makes the
  // watch.
  if (!watchTried_) {
    watchTried_ = true;
    watch_ = platform::DirectoryWatch::Create();
  }
  // The result is -1 when no watch could be made. Indexes then go unwatched and are relisted
  // whenever they are looked at.
  return watch_ ? watch_->Descriptor() : -1;
}

// An entry point for callers outside, such as one waiting on ChangeDescriptor, to take the
// kernel's reports under the lock.
void Store::TakeAllChanges() {
  std::lock_guard lock(foldersMutex_);
  TakeChanges();
}

// The caller holds foldersMutex_.
std::shared_ptr<FolderIndex> Store::IndexFor(const MailBoxTarget& target, const std::string& folder) {
  const std::string dir = folders::Directory(target.dir, folder);
  auto found = indexes_.find(dir);
  if (found != indexes_.end()) {
    // An index is reused only for the same mailbox id. A mailbox that was removed and made again
    // under the same name has the same directory but a new id.
    if (auto index = found->second.lock(); index && index->mailboxId == target.id) {
      if (!index->current) Bring(*index);
      Keep(index);
      return index;
    }
  }
  // Dead entries are cleared before the new index takes its place in the map.
  ForgetUnused();
  auto index = std::make_shared<FolderIndex>();
  index->mailboxId = target.id;
  index->folder = folder;
  index->dir = dir;
  if (!watchTried_) {
    watchTried_ = true;
    watch_ = platform::DirectoryWatch::Create();
  }
  if (watch_) {
    // Both new/ and cur/ are watched. Add returns -1 on failure, and that index is then unwatched.
    index->watchNew = watch_->Add(dir + "/new");
    index->watchCur = watch_->Add(dir + "/cur");
    // watched_ maps each kernel watch number to its index, and cur records which subdirectory the
    // number watches.
    if (index->watchNew >= 0) watched_[index->watchNew] = Watched{index, false};
    if (index->watchCur >= 0) watched_[index->watchCur] = Watched{index, true};
  }
  // indexes_ holds the index weakly. Sessions' selections and kept_ are what keep it alive.
  indexes_[dir] = index;
  Bring(*index);
  Keep(index);
  return index;
}

// Moves the index to the front of kept_.
void Store::Keep(const std::shared_ptr<FolderIndex>& index) {
  std::erase(kept_, index);
  // An index over kKeptMessages is erased above and not put back, so a folder that grew past the
  // limit drops out of kept_.
  if (index->messages.size() <= kKeptMessages) kept_.push_front(index);
  // The 17th entry pushes out the one selected longest ago.
  if (kept_.size() > kKeptIndexes) kept_.pop_back();
}

// A full relisting from disk replaces everything the index held.
void Store::Bring(FolderIndex& index) {
  std::vector<maildir::MessageFile> files = FolderFiles(index.mailboxId, index.folder, index.dir);
  index.Rebuild(std::move(files));
}

// The kernel's reports, for every index they concern; a lost report makes
// every index list its folder again.
void Store::TakeChanges() {
  // The caller holds foldersMutex_. Without a watch there is nothing to read.
  if (!watch_) return;
  bool lost = false;
  std::vector<platform::DirectoryWatch::Change> changes = watch_->Read(lost);
  // With no reports and none lost, the call ends early.
  if (changes.empty() && !lost) return;
  std::vector<std::pair<std::shared_ptr<FolderIndex>, std::vector<FileChange>>> batches;
  bool unused = false;
  for (const platform::DirectoryWatch::Change& change : changes) {
    const auto watched = watched_.find(change.directory);
    if (watched == watched_.end()) continue;
    std::shared_ptr<FolderIndex> index = watched->second.index.lock();
    // A report for an index nobody holds any more only marks the map for cleanup below.
    if (!index) {
      unused = true;
      continue;
    }
    if (change.name.empty()) {  // the directory went away; its number may come back for another
      index->current = false;
      (watched->second.cur ? index->watchCur : index->watchNew) = -1;
      watched_.erase(watched);
      continue;
    }
    auto batch = std::find_if(batches.begin(), batches.end(), [&](const auto& b) { return b.first == index; });
    // Reports are grouped per index in arrival order, so ApplyChanges can keep only each file's
    // last report.
    if (batch == batches.end()) batch = batches.insert(batches.end(), {index, {}});
    batch->second.push_back(FileChange{change.name, change.removed, watched->second.cur});
  }
  for (auto& [index, fileChanges] : batches) {
    // A stale index is skipped because it will be listed whole anyway before its next use.
    if (index->current) ApplyChanges(*index, fileChanges);
  }
  // With reports lost, nothing is known about any folder, so every live index is marked stale.
  if (lost) {
    for (auto& [dir, weak] : indexes_) {
      if (auto index = weak.lock()) index->current = false;
    }
  }
  // Expired indexes found above are dropped together with their watches.
  if (unused) ForgetUnused();
}

// Only the last report of a file counts: a rename for new flags is reported
// as the old name going and the new one coming, which is one message that
// stays.
void Store::ApplyChanges(FolderIndex& index, const std::vector<FileChange>& changes) {
  // Example: a flag change reports "m1:2,S" going and then "m1:2,RS" coming. Both share one base
  // name, so only the arrival counts, and the known entry just takes the new name. A move from
  // new/ to cur/ likewise only updates inCur.
  std::vector<std::string> order;
  std::unordered_map<std::string, const FileChange*> last;
  for (const FileChange& change : changes) {
    std::string base(maildir::BaseName(change.name));
    // order keeps each base name's first appearance, while last is overwritten by its later
    // reports.
    if (last.emplace(base, &change).second) {
      order.push_back(std::move(base));
    } else {
      last[base] = &change;
    }
  }
  bool changed = false;
  std::vector<maildir::MessageFile> arrived;
  for (const std::string& base : order) {
    const FileChange& change = *last[base];
    const auto known = index.byBase.find(base);
    // A removal of a file the index never had changes nothing.
    if (change.removed) {
      if (known != index.byBase.end()) {
        index.Erase(known->second);
        changed = true;
      }
      continue;
    }
    // A known file that reappears, perhaps renamed or moved between new/ and cur/, keeps its UID.
    // Only its name and place are updated.
    if (known != index.byBase.end()) {
      maildir::MessageFile* file = index.Find(known->second);
      if (file && (file->name != change.name || file->inCur != change.cur)) {
        file->name = change.name;
        file->inCur = change.cur;
        changed = true;
      }
      continue;
    }
    maildir::MessageFile file;
    file.name = change.name;
    file.inCur = change.cur;
    // A number is taken from this store's own name only when no other entry uses it. Otherwise the
    // file gets 0 and NumberForeign numbers it.
    if (!maildir::OwnNumber(file.name, file.number) || index.Find(file.number)) file.number = 0;
    // Sizes come from the name or else from measuring the file. A file that cannot be measured,
    // perhaps already gone again, is skipped.
    if (!maildir::SizesFromName(file.name, file) && !maildir::MeasureContent(index.dir, file)) continue;
    arrived.push_back(std::move(file));
  }
  if (!arrived.empty()) {
    NumberForeign(index.mailboxId, index.folder, arrived);
    // Insert returns whether it changed the index, and the || keeps any earlier change counted.
    for (maildir::MessageFile& file : arrived) changed = index.Insert(std::move(file)) || changed;
  }
  // One serial step covers the whole batch.
  if (changed) ++index.serial;
}

// The caller holds foldersMutex_.
void Store::IndexesMoved(const std::string& dir, const std::string& newDir, std::string_view newName) {
  const auto found = indexes_.find(dir);
  if (found == indexes_.end()) return;
  std::shared_ptr<FolderIndex> index = found->second.lock();
  indexes_.erase(found);
  if (!index) return;
  // A live index is marked stale, so it is listed again at its new place or on its next use.
  index->current = false;
  // An empty newDir means the folder is gone, and the index stays out of the map.
  if (newDir.empty()) return;
  index->dir = newDir;
  index->folder = std::string(newName);
  indexes_[newDir] = index;
}

// Removes expired map entries, then each watch whose index has expired, both from watched_ and
// from the kernel.
void Store::ForgetUnused() {
  std::erase_if(indexes_, [](const auto& entry) { return entry.second.expired(); });
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (it->second.index.expired()) {
      // The kernel watch is removed only when a watch object exists.
      if (watch_) watch_->Remove(it->first);
      it = watched_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace mailbox
