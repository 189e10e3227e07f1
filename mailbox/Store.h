// The store behind the library's functions: the database, its in-memory
// catalog, open handles and message delivery.
//
// On disk, under the store directory:
//   store.db (-wal, -shm)        domains, mailboxes and their folders (SQLite, WAL)
//   domains/<domain>/<mailbox>/  one Maildir per mailbox: tmp/ new/ cur/, and
//                                .lock, held by a POP3 session; its other
//                                folders in Maildir++ subdirectories (.Sent/)
//   trash/                       deleted domains and mailboxes on their way out
// Names on disk are the lower-case domain and mailbox names.
//
// Locks, always taken in this order: a session's mutex; foldersMutex_ guards
// the folder indexes and their watch; writerMutex_ serialises everything
// that changes the database or reloads the catalog; a mailbox's
// deliveryMutex orders the numbering of its messages; dbMutex_ guards the
// SQLite connection; catalogMutex_ is held shared by lookups and
// exclusively only to swap in what a writer loaded. Lookups therefore never
// wait for the disk.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mailbox/Catalog.h"
#include "mailbox/FolderIndex.h"
#include "mailbox/MailBoxAdmin.h"
#include "mailbox/MailBoxFolders.h"
#include "mailbox/Maildir.h"
#include "platform/DirectoryWatch.h"

namespace mailbox {

class Database;

using admin::Result;

// Error numbers as GetLastMailError reports them; 0 is success.
using MailError = int32_t;
// A delivery that may succeed later: the mailbox went away meanwhile.
inline constexpr MailError kMailErrorTryLater = 4;

struct MailBoxTarget {
  int64_t id = 0;
  std::string domain;
  std::string name;
  std::string dir;
};

// What an open handle stands for.
struct Session {
  std::mutex mutex;
  MailBoxTarget target;
  maildir::Fd lock;  // held from a POP3 login until close
  bool listed = false;
  std::vector<maildir::MessageFile> messages;
  std::vector<bool> deleted;
  maildir::WireReader reader;  // where the last piece of a message was read
  // An open for IMAP (OpenFolders): the selected folder and the serial of
  // its index that the last listing showed.
  bool folders = false;
  std::shared_ptr<FolderIndex> selected;
  uint64_t listedSerial = 0;
  maildir::WireReader folderReader{false};
};

// A folder's counts as STATUS and SELECT report them.
struct FolderCounts {
  uint32_t uidValidity = 0;
  uint32_t uidNext = 1;
  uint32_t messages = 0;
  uint32_t unseen = 0;
  uint32_t recent = 0;
  uint32_t recentFrom = 0;
  int64_t bytes = 0;
};

struct DomainSettings {
  std::string webMaster;
  std::string relayTo;
  std::string copyTo;
  bool isDefault = false;
};

struct MailBoxChange {
  std::optional<std::string> password;
  std::optional<std::string> aliases;
  std::optional<int64_t> quota;
};

class Store {
 public:
  static constexpr int32_t kFirstHandle = 1001;

  // kCorrect also recreates missing Maildirs and sets every mailbox's size
  // and message count from its files (a crash may have left them behind);
  // that reads every Maildir, so only the server's opening does it.
  enum class Opening { kCorrect, kAsFound };

  // Opens or creates the store in root. Throws on failure.
  explicit Store(std::string root, Opening opening = Opening::kCorrect);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Root() const { return root_; }
  std::string MailBoxDir(std::string_view domain, std::string_view name) const;

  // Lookups.
  bool IsLocalAddress(std::string_view address);
  bool IsAuthorised(std::string_view sender, uint32_t ip);
  int32_t DomainIndex(std::string_view name);
  int32_t DomainCount();
  std::optional<std::string> DomainName(int32_t domain);
  std::optional<DomainSettings> Domain(int32_t domain);
  int32_t MailBoxCount(int32_t domain);
  int32_t MailBoxIndex(int32_t domain, std::string_view name);
  std::optional<MailBoxRecord> MailBox(int32_t domain, int32_t mailbox);
  // Sizes and message counts of mailboxes first.. first + n - 1 as kept in
  // the database, which every delivery and removal updates; nullopt for an
  // unknown domain.
  std::optional<std::vector<maildir::Usage>> MailBoxUsage(int32_t domain, int32_t first, int32_t n);
  std::vector<admin::DomainSummary> DomainSummaries();
  // The domain's lower-case name and its mailbox names; nullopt when unknown.
  std::optional<std::pair<std::string, std::vector<MailBoxRecord>>> DomainMailBoxes(
      std::string_view domain);
  // (domain name, mailbox name) that address names, by mailbox name only.
  std::optional<std::pair<std::string, std::string>> MailBoxByName(std::string_view address,
                                                                   Result& why);

  // Changes; each is one database transaction.
  Result AddDomain(std::string_view name);
  Result RemoveDomain(std::string_view name);
  Result ChangeDomain(int32_t domain, int32_t mask, const DomainSettings& settings);
  Result AddMailBox(std::string_view domain, std::string_view name, const MailBoxChange& initial);
  Result RemoveMailBox(std::string_view domain, std::string_view name);
  Result ChangeMailBox(std::string_view domain, std::string_view name, const MailBoxChange& change);

  // Handles.
  int32_t OpenHandle(std::string_view address, const char* password, const uint8_t* ip,
                     MailError& error);
  int32_t OpenCreated(std::string_view domain, std::string_view name);
  void CloseHandle(int32_t handle);
  std::shared_ptr<Session> FindHandle(int32_t handle);
  size_t OpenHandleCount();

  // Delivery. The source writes the plain message into the draft.
  MailError Deliver(const MailBoxTarget& target, std::string_view header, std::string_view data);
  MailError DeliverFromFile(const MailBoxTarget& target, std::string_view header, int fd);
  MailError DeliverToAll(int32_t domain, std::string_view header, int fd);

  // Messages of a session; the caller holds session.mutex. The first
  // listing is by number; later ones keep every message where it was and
  // add the new ones after them, so numbers never move within a session.
  void ListMessages(Session& session);
  // Removes the session's marked messages now; false when one could not be
  // removed (it stays marked).
  bool RemoveMarked(Session& session);

  // Folders (IMAP). Every function but OpenFolders expects a session of
  // OpenFolders and its mutex held; folder names are checked here.
  int32_t OpenFolders(std::string_view address, const char* password, const uint8_t* ip, MailError& error);
  MailError FolderNames(Session& session, bool subscribed, std::vector<std::string>& names);
  MailError CreateFolder(Session& session, std::string_view name);
  MailError DeleteFolder(Session& session, std::string_view name);
  MailError RenameFolder(Session& session, std::string_view from, std::string_view to);
  MailError Subscribe(Session& session, std::string_view name, bool subscribed);
  MailError Status(Session& session, std::string_view name, FolderCounts& counts);
  MailError Select(Session& session, std::string_view name, bool claimRecent, FolderCounts& counts);
  void Deselect(Session& session);
  // Whether the selected folder changed since its last listing.
  bool FolderChanged(Session& session);
  // The selected folder's messages; count of them, at most capacity filled.
  int32_t ListFolder(Session& session, FolderMessage* out, int32_t capacity);
  MailError MessageTime(Session& session, uint32_t uid, int64_t& seconds);
  // Bytes read (0 past the end), -1 when the message cannot be read.
  int64_t ReadFolderMessage(Session& session, uint32_t uid, int64_t offset, char* out, size_t capacity);
  MailError SetFlags(Session& session, uint32_t uid, uint32_t flags);
  MailError Expunge(Session& session, const uint32_t* uids, size_t count, int32_t& removed);
  MailError Copy(Session& session, const uint32_t* uids, size_t count, std::string_view target, bool move,
                 uint32_t* newUids, uint32_t& uidValidity);
  MailError Append(Session& session, std::string_view folder, int fd, uint32_t flags, int64_t seconds,
                   uint32_t& uid, uint32_t& uidValidity);
  // The descriptor of the folders' watch; -1 when there is none.
  int ChangeDescriptor();
  void TakeAllChanges();

 private:
  struct MailBoxRuntime {
    std::mutex deliveryMutex;
    uint32_t nextNumber = 0;
    uint32_t numberLimit = 0;
  };
  struct Resolved {
    int32_t domain = -1;
    int32_t mailbox = -1;
  };

  std::string DomainDir(std::string_view domain) const;
  std::string TrashDir() const;

  // The one place where a domain's or mailbox's row and its directory are
  // made or removed together; reload runs after the commit.
  Result CreateWithDirectory(const std::string& dir, bool isMailBox,
                             const std::function<Result()>& addRow,
                             const std::function<void()>& reload);
  Result RemoveWithDirectory(const std::string& dir, const std::function<Result()>& removeRow,
                             const std::function<void()>& reload);
  // Recreates missing Maildirs of existing mailboxes and sets every
  // mailbox's and folder's size and message count from its files.
  void CorrectMailBoxes();
  maildir::Usage CorrectFolders(int64_t mailboxId, const std::string& dir);

  // Reloads the catalog when another process changed the database; looked
  // at most once a second, or at once when a lookup found nothing (so a
  // mailbox just made by kestctl is known to the next delivery).
  void RefreshIfChanged(bool afterMiss = false);
  // Whether another mailbox of the domain has the name as an alias; writer
  // and db held.
  bool ClaimedAsAlias(const std::string& domain, int64_t domainId, const std::string& name);
  void ReloadAll();       // writer and db held
  void ReloadIfLoaded();  // writer and db held
  // Applies a committed change of one mailbox to its domain in the catalog
  // in place; reloads everything when another process changed the database
  // meanwhile or the domain or the mailbox is not there (change returns
  // false). Nothing before the catalog is first loaded. Writer and db held.
  void UpdateCatalogMailBox(std::string_view domain, const std::function<bool(DomainRecord&)>& change);
  Resolved ResolveLocked(std::string_view address) const;
  std::optional<MailBoxTarget> TargetLocked(int32_t domain, int32_t mailbox) const;
  std::optional<int64_t> CurrentQuota(const MailBoxTarget& target);
  // relaxed: the record need not reach the disk at once (a crash may lose
  // it, and only it).
  void RecordLogin(const MailBoxTarget& target, uint32_t ip, bool relaxed = false);
  // The mailbox an address names, its password checked when one is given.
  std::optional<MailBoxTarget> Authenticate(std::string_view address, const char* password, MailError& error);
  void NoteLogin(const MailBoxTarget& target, const uint8_t* ip);
  // The same for an IMAP login, which mail programs repeat every few
  // minutes and phones all the time: recorded unless the same address was
  // recorded within the last minute, and not flushed at once.
  void NoteFoldersLogin(const MailBoxTarget& target, const uint8_t* ip);
  int32_t AddSession(std::shared_ptr<Session> session);
  MailBoxRuntime& Runtime(int64_t mailboxId);
  uint32_t NextNumber(MailBoxRuntime& runtime, int64_t mailboxId);  // db held
  // Makes sure the runtime holds at least wanted numbers; db held.
  bool ReserveNumbers(MailBoxRuntime& runtime, int64_t mailboxId, size_t wanted);
  // Gives other programs' files (number 0) in a folder their numbers, kept
  // in the database by file name so that they stay the same in every
  // session, and raises the folder's next UID past them.
  void NumberForeign(int64_t mailboxId, std::string_view folder, std::vector<maildir::MessageFile>& files);
  // Where and how a message is published: INBOX's new/ for a delivery;
  // with flags (IMAP's APPEND) into cur/ with them in its name.
  struct Placement {
    std::string_view folder;
    std::optional<uint32_t> flags;
    int64_t seconds = 0;  // its arrival time; 0: now
  };
  MailError Publish(const MailBoxTarget& target, maildir::Draft& draft, const Placement& place,
                    uint32_t* number = nullptr);

  // Folder rows (dbMutex_ held).
  struct FolderRow {
    int64_t id = 0;
    uint32_t uidValidity = 0;
    uint32_t uidNext = 1;
    uint32_t recentUid = 0;
  };
  std::optional<FolderRow> ReadFolderRow(int64_t mailboxId, std::string_view folder);
  // The folder's row, made (with a fresh UID validity) when missing.
  FolderRow EnsureFolderRow(int64_t mailboxId, std::string_view folder);
  void CountInFolder(int64_t mailboxId, std::string_view folder, int64_t size, int64_t messages,
                     uint32_t uidNext);
  void EnsureSpecialFolders(const MailBoxTarget& target);
  bool FolderExists(const MailBoxTarget& target, std::string_view folder) const;
  // The canonical name of an existing folder, or the error.
  MailError ExistingFolder(const Session& session, std::string_view name, std::string& folder) const;
  // Files of a folder with their numbers (foreign ones numbered).
  std::vector<maildir::MessageFile> FolderFiles(int64_t mailboxId, std::string_view folder, const std::string& dir);
  // Moves or links files of one folder into another under new numbers
  // (newUids[i] 0 for a file that is gone) and counts them.
  MailError CopyFiles(const MailBoxTarget& target, std::string_view from, std::vector<maildir::MessageFile>& files,
                      std::string_view to, bool move, uint32_t* newUids);
  MailError MakeFolderWithParents(const MailBoxTarget& target, const std::string& folder);

  // Folder indexes (foldersMutex_ held).
  struct FileChange {
    std::string name;
    bool removed = false;
    bool cur = false;
  };
  std::shared_ptr<FolderIndex> IndexFor(const MailBoxTarget& target, const std::string& folder);
  // The selected index, current; nullptr when none is selected.
  FolderIndex* CurrentIndex(Session& session);
  void TakeChanges();
  void Bring(FolderIndex& index);
  void ApplyChanges(FolderIndex& index, const std::vector<FileChange>& changes);
  // Indexes of a folder's Maildir (or of those inside it) that moved or went away.
  void IndexesMoved(const std::string& dir, const std::string& newDir, std::string_view newName);
  void ForgetUnused();

  const std::string root_;
  std::timed_mutex writerMutex_;
  std::timed_mutex dbMutex_;
  std::unique_ptr<Database> db_;
  std::shared_mutex catalogMutex_;
  Catalog catalog_;
  std::atomic<bool> loaded_{false};  // catalog_ read from the database
  int64_t dataVersion_ = 0;
  std::atomic<int64_t> nextVersionCheckMs_{0};

  std::mutex sessionsMutex_;
  std::unordered_map<int32_t, std::shared_ptr<Session>> sessions_;
  int32_t nextHandle_ = kFirstHandle;

  std::mutex runtimeMutex_;
  std::unordered_map<int64_t, std::unique_ptr<MailBoxRuntime>> runtime_;

  std::mutex foldersMutex_;
  std::optional<platform::DirectoryWatch> watch_;
  bool watchTried_ = false;
  std::unordered_map<std::string, std::weak_ptr<FolderIndex>> indexes_;  // by Maildir
  struct Watched {
    std::weak_ptr<FolderIndex> index;
    bool cur = false;
  };
  std::unordered_map<int, Watched> watched_;  // by watch number
  // Folders selected lately stay indexed (and current) a while after their
  // last selection ends, so that selecting one again lists nothing.
  std::deque<std::shared_ptr<FolderIndex>> kept_;
  void Keep(const std::shared_ptr<FolderIndex>& index);
};

// Packs four address bytes as (a << 24) | ... | d.
uint32_t PackIp(const uint8_t* ip);

// The name another program's file is kept under in foreign_messages: its
// base name in INBOX (as it always was), "<folder>/<base name>" elsewhere.
std::string ForeignKey(std::string_view folder, std::string_view base);
void ForgetForeign(Database& db, int64_t mailboxId, const std::string& key);

}  // namespace mailbox
