// The store behind the library's functions: the database, its in-memory
// catalog, open handles and message delivery.
//
// On disk, under the store directory:
//   store.db (-wal, -shm)        domains and mailboxes (SQLite, WAL)
//   domains/<domain>/<mailbox>/  one Maildir per mailbox: tmp/ new/ cur/, and
//                                .lock, held by a POP3 session
//   trash/                       deleted domains and mailboxes on their way out
// Names on disk are the lower-case domain and mailbox names.
//
// Locks, always taken in this order: writerMutex_ serialises everything that
// changes the database or reloads the catalog; dbMutex_ guards the SQLite
// connection; catalogMutex_ is held shared by lookups and exclusively only
// to swap in what a writer loaded. Lookups therefore never wait for the disk.
#pragma once

#include <atomic>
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
#include "mailbox/MailBoxAdmin.h"
#include "mailbox/Maildir.h"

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
  // mailbox's size and message count from its files.
  void CorrectMailBoxes();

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
  void RecordLogin(const MailBoxTarget& target, uint32_t ip);
  int32_t AddSession(std::shared_ptr<Session> session);
  MailBoxRuntime& Runtime(int64_t mailboxId);
  uint32_t NextNumber(MailBoxRuntime& runtime, int64_t mailboxId);  // db held
  // Gives other programs' files (number 0) their numbers, kept in the
  // catalog by file name so that they stay the same in every session.
  void NumberForeign(const MailBoxTarget& target, std::vector<maildir::MessageFile>& files);
  MailError Publish(const MailBoxTarget& target, maildir::Draft& draft);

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
};

// Packs four address bytes as (a << 24) | ... | d.
uint32_t PackIp(const uint8_t* ip);

}  // namespace mailbox
