// The store's catalog side: opening, lookups and changes to domains and
// mailboxes.
#include "mailbox/Store.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "mailbox/Database.h"
#include "mailbox/MailBox.h"
#include "mailbox/Names.h"

namespace mailbox {
namespace {

// How often lookups look whether another process changed the database.
constexpr int64_t kVersionCheckIntervalMs = 1000;
// A password login lets its address send mail for this long.
constexpr int64_t kLoginGrantSeconds = 30 * 60;
constexpr uint32_t kLocalHost = 0x7f000001;

constexpr const char* kDatabaseFile = "/store.db";
constexpr const char* kDomainsDir = "/domains";
constexpr const char* kTrashDir = "/trash";

// A steady clock keeps changes to the wall clock from moving the version checks.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void MakeStoreDirectory(const std::string& path) {
  std::error_code error;
  // create_directories also returns false when the directory exists, so only a set error code is a
  // failure. The mode is set to 0700 even for an existing directory.
  if (!std::filesystem::create_directories(path, error) && error) {
    throw DatabaseError("cannot create " + path + ": " + error.message());
  }
  ::chmod(path.c_str(), 0700);
}

bool IsValidQuota(int64_t quota) { return quota >= 0; }

// Only the fields present are checked; absent fields pass.
bool IsValidChange(const MailBoxChange& change) {
  return (!change.password || IsValidPassword(*change.password)) &&
         (!change.aliases || IsValidAliasText(*change.aliases)) &&
         (!change.quota || IsValidQuota(*change.quota));
}

// Whether a mailbox of the domain lists the name as an alias. The text
// search only picks the candidates; AliasNames decides, as the catalog does.
bool IsClaimedAsAlias(Database& db, int64_t domainId, std::string_view domain, std::string_view name) {
  // instr is a substring test, so "ann" also finds "joanne"; name must be lower case to match the
  // lowered aliases.
  Statement rows(db, "SELECT aliases FROM mailboxes WHERE domain_id = ? AND instr(lower(aliases), ?) > 0");
  rows.Bind(1, domainId).Bind(2, name);
  while (rows.Step()) {
    for (const std::string& alias : AliasNames(rows.Text(0), domain))
      if (alias == name) return true;
  }
  return false;
}

std::optional<int64_t> DomainId(Database& db, std::string_view name) {
  Statement row(db, "SELECT id FROM domains WHERE name = ?");
  row.Bind(1, name);
  if (!row.Step()) return std::nullopt;
  return row.Int(0);
}

std::optional<int64_t> MailBoxId(Database& db, int64_t domainId, std::string_view name) {
  Statement row(db, "SELECT id FROM mailboxes WHERE domain_id = ? AND name = ?");
  row.Bind(1, domainId).Bind(2, name);
  if (!row.Step()) return std::nullopt;
  return row.Int(0);
}

void UpdateMailBoxText(Database& db, const char* sql, int64_t id, std::string_view value) {
  Statement update(db, sql);
  update.Bind(1, value).Bind(2, id).Run();
}

// A mailbox's domain and name, lower-cased; nullopt when either is not a
// valid name.
std::optional<std::pair<std::string, std::string>> MailBoxKey(std::string_view domain,
                                                              std::string_view name) {
  // Lower-cases before validating, because the validators refuse upper case: "Example.ORG" and
  // "Bob" become "example.org" and "bob".
  std::string domainName = ToLower(domain);
  std::string lowered = ToLower(name);
  if (!IsValidDomainName(domainName) || !IsValidLocalPart(lowered)) return std::nullopt;
  return std::pair{std::move(domainName), std::move(lowered)};
}

}  // namespace

uint32_t PackIp(const uint8_t* ip) {
  // {192,168,1,2} gives 0xC0A80102.
  return (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3];
}

Store::Store(std::string root, Opening opening) : root_(std::move(root)) {
  MakeStoreDirectory(root_);
  MakeStoreDirectory(root_ + kDomainsDir);
  // Whatever is in the trash was deleted by a change that may not have
  // finished removing it.
  maildir::RemoveTree(TrashDir());
  // The database opens only after the trash is emptied.
  db_ = std::make_unique<Database>(root_ + kDatabaseFile);
  // Both locks are taken writer first, then database, as every method here that takes both does.
  std::lock_guard writer(writerMutex_);
  std::lock_guard db(dbMutex_);
  // An administration command loads the catalog only when it looks
  // something up in it.
  if (opening == Opening::kAsFound) return;
  // The usage counters are corrected before loading, so the loaded catalog includes the
  // corrections.
  CorrectMailBoxes();
  ReloadAll();
  // The first version check comes one interval after opening.
  nextVersionCheckMs_ = SteadyMs() + kVersionCheckIntervalMs;
}

// Held as one write transaction, so that no delivery (which publishes under
// the same lock, from any process) happens while the files are counted.
void Store::CorrectMailBoxes() {
  Transaction transaction(*db_);
  Statement domains(*db_, "SELECT name FROM domains");
  while (domains.Step()) ::mkdir(DomainDir(domains.Text(0)).c_str(), 0700);
  Statement rows(*db_,
                 "SELECT m.id, d.name, m.name, m.size, m.messages FROM mailboxes m "
                 "JOIN domains d ON d.id = m.domain_id");
  // Corrections are collected during the scan and written only after the rows statement has
  // finished.
  std::vector<std::pair<int64_t, maildir::Usage>> corrections;
  while (rows.Step()) {
    const std::string dir = MailBoxDir(rows.Text(1), rows.Text(2));
    maildir::Ensure(dir);
    const maildir::Usage total = maildir::TotalUsage(dir);
    // A row saying 3 messages and 12000 bytes, over files adding up to 2 and 8000, is set to 2 and
    // 8000.
    if (total != maildir::Usage{rows.Int(3), rows.Int(4)}) corrections.emplace_back(rows.Int(0), total);
  }
  for (const auto& [id, total] : corrections) {
    Statement update(*db_, "UPDATE mailboxes SET size = ?, messages = ? WHERE id = ?");
    update.Bind(1, total.size).Bind(2, total.messages).Bind(3, id).Run();
  }
  transaction.Commit();
}

Store::~Store() = default;

std::string Store::DomainDir(std::string_view domain) const {
  return root_ + kDomainsDir + "/" + std::string(domain);
}

std::string Store::MailBoxDir(std::string_view domain, std::string_view name) const {
  return DomainDir(domain) + "/" + std::string(name);
}

std::string Store::TrashDir() const { return root_ + kTrashDir; }

void Store::ReloadAll() {
  // The version is read before loading, so a commit made during loading leaves a mismatch that the
  // next look reloads.
  dataVersion_ = db_->DataVersion();
  Catalog fresh = LoadCatalog(*db_);
  // The catalog is built outside the catalog lock, so readers wait only for the swap.
  std::unique_lock catalog(catalogMutex_);
  catalog_ = std::move(fresh);
  loaded_ = true;
}

void Store::ReloadIfLoaded() {
  if (loaded_) ReloadAll();
}

// The loaded catalog answers when no other process changed the database
// since it was loaded; otherwise the database is searched.
bool Store::ClaimedAsAlias(const std::string& domain, int64_t domainId, const std::string& name) {
  // The catalog answers only when it is loaded, the version is unchanged and the domain record has
  // the id the caller read from the database.
  if (loaded_ && db_->DataVersion() == dataVersion_) {
    std::shared_lock catalog(catalogMutex_);
    const DomainRecord* record = catalog_.Domain(catalog_.FindDomain(domain));
    if (record && record->id == domainId) return record->FindMailBox(name) >= 0;
  }
  return IsClaimedAsAlias(*db_, domainId, domain, name);
}

void Store::UpdateCatalogMailBox(std::string_view domain, const std::function<bool(DomainRecord&)>& change) {
  if (!loaded_) return;
  // Another process committed before this change: the catalog may lack more
  // than this one change.
  if (db_->DataVersion() != dataVersion_) return ReloadAll();
  {
    std::unique_lock catalog(catalogMutex_);
    DomainRecord* record = catalog_.MutableDomain(catalog_.FindDomain(domain));
    // A missing domain, or a change that returns false, falls through to a full reload.
    if (record && change(*record)) return;
  }
  ReloadAll();
}

// Another process (kestctl) may have changed the database. Its data version
// lives in SQLite's shared memory, so the look costs no disk access.
void Store::RefreshIfChanged(bool afterMiss) {
  // Checked again under both locks, so a thread that waited does not load a second time.
  if (!loaded_.load(std::memory_order_acquire)) {
    std::lock_guard writer(writerMutex_);
    std::lock_guard db(dbMutex_);
    if (!loaded_) ReloadAll();
    return;
  }
  // After a miss the look waits a little for a concurrent writer (a login
  // being recorded, say): answering from a stale catalog would take a
  // mailbox just made for unknown, or a domain just added for foreign mail
  // to relay. It never waits long for a delivery stuck on a busy database.
  constexpr auto kMissWait = std::chrono::milliseconds(250);
  const int64_t now = SteadyMs();
  // Without a miss, the check runs at most once per interval: after a check at 5000 ms the next is
  // due at 6000, so a call at 5500 returns.
  if (!afterMiss && now < nextVersionCheckMs_.load(std::memory_order_relaxed)) return;
  std::unique_lock writer(writerMutex_, std::defer_lock);
  // Plain lookups never wait for a busy writer; after a miss they wait up to 250 ms.
  if (!(afterMiss ? writer.try_lock_for(kMissWait) : writer.try_lock())) return;
  // Checked again, because another thread may have run the check while this one waited for the
  // lock.
  if (!afterMiss && now < nextVersionCheckMs_.load()) return;
  // The next check is set before the database is read, so a failing look is tried again only after
  // the interval.
  nextVersionCheckMs_ = now + kVersionCheckIntervalMs;
  try {
    std::unique_lock db(dbMutex_, std::defer_lock);
    if (!(afterMiss ? db.try_lock_for(kMissWait) : db.try_lock())) return;
    if (db_->DataVersion() != dataVersion_) ReloadAll();
  } catch (const DatabaseError&) {
    // Keep answering from the catalog we have; the next look retries.
  }
}

// The caller holds catalogMutex_. A bare local part uses the default domain. Lower-casing into
// stack buffers avoids allocation, and a part too long for them is not found.
Store::Resolved Store::ResolveLocked(std::string_view address) const {
  const auto parts = SplitAddress(address);
  if (!parts) return {};
  char domainBuffer[kMaxDomainName];
  char localBuffer[kMaxLocalPart];
  Resolved resolved;
  if (parts->domain.empty()) {
    resolved.domain = catalog_.DefaultDomain();
  } else {
    const auto domain = LowerInto(parts->domain, domainBuffer, sizeof domainBuffer);
    if (!domain) return {};
    resolved.domain = catalog_.FindDomain(*domain);
  }
  if (resolved.domain < 0) return {};
  const auto local = LowerInto(parts->local, localBuffer, sizeof localBuffer);
  // A local part too long for the buffer leaves the domain found but no mailbox, which
  // IsAuthorised refuses.
  if (local) resolved.mailbox = catalog_.Domain(resolved.domain)->FindMailBox(*local);
  return resolved;
}

std::optional<MailBoxTarget> Store::TargetLocked(int32_t domain, int32_t mailbox) const {
  const DomainRecord* record = catalog_.Domain(domain);
  if (!record || mailbox < 0 || static_cast<size_t>(mailbox) >= record->mailBoxes.size()) {
    return std::nullopt;
  }
  MailBoxTarget target;
  target.id = record->mailBoxes[static_cast<size_t>(mailbox)].id;
  target.domain = record->name;
  target.name = record->mailBoxes[static_cast<size_t>(mailbox)].name;
  // The directory is built from the catalog's names, the same way creation built it.
  target.dir = MailBoxDir(target.domain, target.name);
  return target;
}

bool Store::IsLocalAddress(std::string_view address) {
  RefreshIfChanged();
  const auto find = [&] {
    std::shared_lock catalog(catalogMutex_);
    return ResolveLocked(address).mailbox >= 0;
  };
  // The first try may use a stale catalog; a miss forces a refresh that may wait briefly, and then
  // the lookup runs again.
  if (find()) return true;
  RefreshIfChanged(true);
  return find();
}

// Programs on this machine (127.0.0.1 only) may always send; an address from
// which a password login succeeded lately may send as that mailbox, or as
// anyone outside the local domains.
bool Store::IsAuthorised(std::string_view sender, uint32_t ip) {
  if (ip == kLocalHost) return true;
  RefreshIfChanged();
  const int64_t now = ::time(nullptr);
  // 0 means no login. With now 10000, a login at 8500 is 1500 seconds ago and counts; one at 8000
  // is 2000 seconds ago and does not.
  const auto recent = [now](int64_t when) {
    return when != 0 && when <= now + kLoginGrantSeconds && now - when <= kLoginGrantSeconds;
  };
  std::shared_lock catalog(catalogMutex_);
  const Resolved resolved = ResolveLocked(sender);
  // A sender in a local domain must be a known mailbox whose last login came from this ip
  // recently; any other sender needs a recent login from this ip.
  if (resolved.domain >= 0) {
    if (resolved.mailbox < 0) return false;
    const MailBoxRecord& mailbox =
        catalog_.Domain(resolved.domain)->mailBoxes[static_cast<size_t>(resolved.mailbox)];
    return mailbox.lastFromIp == ip && recent(mailbox.lastFromTime);
  }
  return recent(catalog_.LatestLogin(ip));
}

int32_t Store::DomainIndex(std::string_view name) {
  RefreshIfChanged();
  char buffer[kMaxDomainName];
  const auto lowered = LowerInto(name, buffer, sizeof buffer);
  // Names longer than 253 characters cannot be domains.
  if (!lowered) return -1;
  const auto find = [&] {
    std::shared_lock catalog(catalogMutex_);
    return catalog_.FindDomain(*lowered);
  };
  int32_t index = find();
  if (index >= 0) return index;
  RefreshIfChanged(true);
  return find();
}

int32_t Store::DomainCount() {
  RefreshIfChanged();
  std::shared_lock catalog(catalogMutex_);
  return static_cast<int32_t>(catalog_.Domains().size());
}

std::optional<std::string> Store::DomainName(int32_t domain) {
  RefreshIfChanged();
  std::shared_lock catalog(catalogMutex_);
  const DomainRecord* record = catalog_.Domain(domain);
  if (!record) return std::nullopt;
  return record->name;
}

std::optional<DomainSettings> Store::Domain(int32_t domain) {
  RefreshIfChanged();
  std::shared_lock catalog(catalogMutex_);
  const DomainRecord* record = catalog_.Domain(domain);
  if (!record) return std::nullopt;
  return DomainSettings{record->webMaster, record->relayTo, record->copyTo, record->isDefault};
}

int32_t Store::MailBoxCount(int32_t domain) {
  RefreshIfChanged();
  std::shared_lock catalog(catalogMutex_);
  const DomainRecord* record = catalog_.Domain(domain);
  return record ? static_cast<int32_t>(record->mailBoxes.size()) : -1;
}

int32_t Store::MailBoxIndex(int32_t domain, std::string_view name) {
  RefreshIfChanged();
  char buffer[kMaxLocalPart];
  const auto lowered = LowerInto(name, buffer, sizeof buffer);
  std::shared_lock catalog(catalogMutex_);
  const DomainRecord* record = catalog_.Domain(domain);
  // An unknown domain and an overlong name both give -1.
  if (!record || !lowered) return -1;
  return record->FindByName(*lowered);
}

std::optional<MailBoxRecord> Store::MailBox(int32_t domain, int32_t mailbox) {
  RefreshIfChanged();
  std::shared_lock catalog(catalogMutex_);
  const DomainRecord* record = catalog_.Domain(domain);
  if (!record || mailbox < 0 || static_cast<size_t>(mailbox) >= record->mailBoxes.size()) {
    return std::nullopt;
  }
  return record->mailBoxes[static_cast<size_t>(mailbox)];
}

std::optional<std::vector<maildir::Usage>> Store::MailBoxUsage(int32_t domain, int32_t first,
                                                               int32_t n) {
  RefreshIfChanged();
  int64_t domainId = 0;
  std::vector<int64_t> ids;
  {
    // Ids are copied under the catalog lock, which is released before the database lock is taken.
    std::shared_lock catalog(catalogMutex_);
    const DomainRecord* record = catalog_.Domain(domain);
    if (!record) return std::nullopt;
    domainId = record->id;
    const auto& boxes = record->mailBoxes;
    // Takes up to n ids from first and stops at the end of the list: first 10 and n 5 over 12
    // mailboxes give ids 10 and 11.
    for (size_t i = static_cast<size_t>(first); i < boxes.size() && ids.size() < static_cast<size_t>(n); ++i) {
      ids.push_back(boxes[i].id);
    }
  }
  // A page of a long list asks for its own rows; a whole list in one go.
  constexpr size_t kRowByRow = 256;
  std::unordered_map<int64_t, maildir::Usage> kept;
  {
    std::lock_guard db(dbMutex_);
    // Up to 256 ids are read one query each; more are read with one query for the whole domain.
    if (ids.size() <= kRowByRow) {
      for (int64_t id : ids) {
        Statement row(*db_, "SELECT size, messages FROM mailboxes WHERE id = ?");
        row.Bind(1, id);
        if (row.Step()) kept[id] = maildir::Usage{row.Int(0), row.Int(1)};
      }
    } else {
      Statement rows(*db_, "SELECT id, size, messages FROM mailboxes WHERE domain_id = ?");
      rows.Bind(1, domainId);
      while (rows.Step()) kept[rows.Int(0)] = maildir::Usage{rows.Int(1), rows.Int(2)};
    }
  }
  std::vector<maildir::Usage> usage;
  usage.reserve(ids.size());
  // An id whose row is gone, for example removed by another process, gets a zero Usage from
  // operator[].
  for (int64_t id : ids) usage.push_back(kept[id]);
  return usage;
}

std::vector<admin::DomainSummary> Store::DomainSummaries() {
  RefreshIfChanged();
  std::shared_lock catalog(catalogMutex_);
  std::vector<admin::DomainSummary> summaries;
  for (const auto& domain : catalog_.Domains()) {
    summaries.push_back(
        {domain->name, domain->isDefault, static_cast<int32_t>(domain->mailBoxes.size())});
  }
  return summaries;
}

std::optional<std::pair<std::string, std::vector<MailBoxRecord>>> Store::DomainMailBoxes(
    std::string_view domain) {
  RefreshIfChanged();
  const std::string lowered = ToLower(domain);
  std::shared_lock catalog(catalogMutex_);
  const DomainRecord* record = catalog_.Domain(catalog_.FindDomain(lowered));
  if (!record) return std::nullopt;
  return std::make_pair(record->name, record->mailBoxes);
}

// Reads the database, not the catalog. The local part is only lower-cased, not validated. A bare
// name gets the first default domain by name.
std::optional<std::pair<std::string, std::string>> Store::MailBoxByName(std::string_view address,
                                                                        Result& why) {
  const auto parts = SplitAddress(address);
  if (!parts) {
    why = Result::kBadName;
    return std::nullopt;
  }
  std::optional<std::string> domain;
  {
    std::lock_guard db(dbMutex_);
    if (parts->domain.empty()) {
      Statement row(*db_, "SELECT name FROM domains WHERE is_default != 0 ORDER BY name LIMIT 1");
      if (row.Step()) domain = row.Text(0);
    } else if (const std::string lowered = ToLower(parts->domain); DomainId(*db_, lowered)) {
      domain = lowered;
    }
  }
  if (!domain) {
    why = Result::kNoDomain;
    return std::nullopt;
  }
  return std::make_pair(std::move(*domain), ToLower(parts->local));
}

Result Store::AddDomain(std::string_view name) {
  const std::string lowered = ToLower(name);
  if (!IsValidDomainName(lowered)) return Result::kBadName;
  // false: a domain's directory is a plain directory, without tmp/, new/ and cur/.
  return CreateWithDirectory(
      DomainDir(lowered), false,
      [&]() {
        if (DomainId(*db_, lowered)) return Result::kExists;
        Statement hasDefault(*db_, "SELECT COUNT(*) FROM domains WHERE is_default != 0");
        hasDefault.Step();
        // The first domain becomes the default, so bare login names work at once.
        const int64_t isDefault = hasDefault.Int(0) == 0 ? 1 : 0;
        Statement insert(*db_, "INSERT INTO domains(name, is_default) VALUES(?, ?)");
        insert.Bind(1, lowered).Bind(2, isDefault).Run();
        return Result::kOk;
      },
      [&]() { ReloadIfLoaded(); });
}

Result Store::RemoveDomain(std::string_view name) {
  const std::string lowered = ToLower(name);
  if (!IsValidDomainName(lowered)) return Result::kBadName;
  return RemoveWithDirectory(
      DomainDir(lowered),
      [&]() {
        const auto id = DomainId(*db_, lowered);
        if (!id) return Result::kNoDomain;
        Statement remove(*db_, "DELETE FROM domains WHERE id = ?");
        remove.Bind(1, *id).Run();
        return Result::kOk;
      },
      [&]() { ReloadIfLoaded(); });
}

// A directory is made before its row commits and moved away only after its
// row's removal committed, so a crash in between leaves a directory without
// a row (which the next creation of that name moves away), never a row
// without its directory and messages.
Result Store::CreateWithDirectory(const std::string& dir, bool isMailBox,
                                  const std::function<Result()>& addRow,
                                  const std::function<void()>& reload) {
  // Inside one transaction: add the row, move any leftover directory away, make the new one,
  // commit. Any failure returns before Commit. The leftover tree is deleted after the locks are
  // released.
  std::string leftover;
  {
    std::lock_guard writer(writerMutex_);
    std::lock_guard db(dbMutex_);
    Transaction transaction(*db_);
    const Result added = addRow();
    if (added != Result::kOk) return added;
    // A directory left by a crash between steps is moved to the trash, so the new mailbox starts
    // empty.
    if (!maildir::MoveAway(dir, TrashDir(), leftover)) return Result::kStoreError;
    const bool made = isMailBox ? maildir::Ensure(dir) : ::mkdir(dir.c_str(), 0700) == 0;
    if (!made) return Result::kStoreError;
    transaction.Commit();
    reload();
  }
  if (!leftover.empty()) maildir::RemoveTree(leftover);
  return Result::kOk;
}

Result Store::RemoveWithDirectory(const std::string& dir, const std::function<Result()>& removeRow,
                                  const std::function<void()>& reload) {
  std::string removed;
  {
    std::lock_guard writer(writerMutex_);
    std::lock_guard db(dbMutex_);
    Transaction transaction(*db_);
    const Result result = removeRow();
    if (result != Result::kOk) return result;
    transaction.Commit();
    // Once the row is gone a new one of the same name may be created at
    // once; a directory that cannot be moved now is moved then.
    maildir::MoveAway(dir, TrashDir(), removed);
    reload();
  }
  // A large tree is deleted only after the locks are released.
  if (!removed.empty()) maildir::RemoveTree(removed);
  return Result::kOk;
}

Result Store::ChangeDomain(int32_t domain, int32_t mask, const DomainSettings& settings) {
  // kDomainFieldAll selects every field, whatever its bits.
  const bool all = mask == kDomainFieldAll;
  const auto wants = [&](int32_t field) { return all || (mask & field) != 0; };
  if ((wants(kDomainFieldWebMaster) && !IsValidSettingText(settings.webMaster)) ||
      (wants(kDomainFieldRelayTo) && !IsValidSettingText(settings.relayTo)) ||
      (wants(kDomainFieldCopyTo) && !IsValidSettingText(settings.copyTo))) {
    return Result::kBadValue;
  }
  std::lock_guard writer(writerMutex_);
  int64_t id = 0;
  {
    // The catalog index is turned into a database id, then checked against the database, because
    // the catalog may be stale.
    std::shared_lock catalog(catalogMutex_);
    const DomainRecord* record = catalog_.Domain(domain);
    if (!record) return Result::kNoDomain;
    id = record->id;
  }
  std::lock_guard db(dbMutex_);
  Transaction transaction(*db_);
  Statement exists(*db_, "SELECT 1 FROM domains WHERE id = ?");
  exists.Bind(1, id);
  if (!exists.Step()) return Result::kNoDomain;  // deleted by another process
  const auto setText = [&](const char* sql, const std::string& value) {
    Statement update(*db_, sql);
    update.Bind(1, value).Bind(2, id).Run();
  };
  if (wants(kDomainFieldWebMaster)) {
    setText("UPDATE domains SET webmaster = ? WHERE id = ?", settings.webMaster);
  }
  if (wants(kDomainFieldRelayTo)) {
    setText("UPDATE domains SET relay_to = ? WHERE id = ?", settings.relayTo);
  }
  if (wants(kDomainFieldCopyTo)) {
    setText("UPDATE domains SET copy_to = ? WHERE id = ?", settings.copyTo);
  }
  if (wants(kDomainFieldDefault)) {
    // One default domain at most.
    if (settings.isDefault) db_->Exec("UPDATE domains SET is_default = 0");
    Statement update(*db_, "UPDATE domains SET is_default = ? WHERE id = ?");
    update.Bind(1, int64_t{settings.isDefault ? 1 : 0}).Bind(2, id).Run();
  }
  transaction.Commit();
  ReloadIfLoaded();
  return Result::kOk;
}

Result Store::AddMailBox(std::string_view domain, std::string_view name,
                         const MailBoxChange& initial) {
  const auto key = MailBoxKey(domain, name);
  if (!key) return Result::kBadName;
  const std::string& domainName = key->first;
  const std::string& lowered = key->second;
  if (!IsValidChange(initial)) return Result::kBadValue;
  MailBoxRecord added;
  added.name = lowered;
  // Absent fields give an empty password, empty aliases and quota 0.
  added.password = initial.password.value_or("");
  added.aliases = initial.aliases.value_or("");
  added.quota = initial.quota.value_or(0);
  return CreateWithDirectory(
      MailBoxDir(domainName, lowered), true,
      [&]() {
        const auto domainId = DomainId(*db_, domainName);
        if (!domainId) return Result::kNoDomain;
        if (MailBoxId(*db_, *domainId, lowered)) return Result::kExists;
        // A name that another mailbox of the domain uses as an alias is refused as kExists.
        if (ClaimedAsAlias(domainName, *domainId, lowered)) return Result::kExists;
        Statement insert(*db_,
                         "INSERT INTO mailboxes(domain_id, name, password, aliases, quota) "
                         "VALUES(?, ?, ?, ?, ?)");
        insert.Bind(1, *domainId)
            .Bind(2, lowered)
            .Bind(3, added.password)
            .Bind(4, added.aliases)
            .Bind(5, added.quota)
            .Run();
        // The id is read back so the catalog entry carries the real id; 0 if the row is not found.
        added.id = MailBoxId(*db_, *domainId, lowered).value_or(0);
        return Result::kOk;
      },
      [&]() {
        // CreateWithDirectory runs this after the commit, still under both locks.
        UpdateCatalogMailBox(domainName, [&](DomainRecord& record) { return record.InsertMailBox(added); });
      });
}

Result Store::RemoveMailBox(std::string_view domain, std::string_view name) {
  const auto key = MailBoxKey(domain, name);
  if (!key) return Result::kBadName;
  const std::string& domainName = key->first;
  const std::string& lowered = key->second;
  return RemoveWithDirectory(
      MailBoxDir(domainName, lowered),
      [&]() {
        const auto id = DomainId(*db_, domainName);
        if (!id) return Result::kNoDomain;
        const auto mailboxId = MailBoxId(*db_, *id, lowered);
        if (!mailboxId) return Result::kNoMailBox;
        Statement remove(*db_, "DELETE FROM mailboxes WHERE id = ?");
        remove.Bind(1, *mailboxId).Run();
        return Result::kOk;
      },
      [&]() {
        // If the name is not in the catalog, EraseMailBox's result decides whether a full reload
        // follows.
        UpdateCatalogMailBox(domainName,
                             [&](DomainRecord& record) { return record.EraseMailBox(record.FindByName(lowered)); });
      });
}

Result Store::ChangeMailBox(std::string_view domain, std::string_view name,
                            const MailBoxChange& change) {
  const auto key = MailBoxKey(domain, name);
  if (!key) return Result::kBadName;
  const std::string& domainName = key->first;
  const std::string& lowered = key->second;
  if (!IsValidChange(change)) return Result::kBadValue;
  std::lock_guard writer(writerMutex_);
  {
    std::lock_guard db(dbMutex_);
    Transaction transaction(*db_);
    const auto domainId = DomainId(*db_, domainName);
    if (!domainId) return Result::kNoDomain;
    const auto id = MailBoxId(*db_, *domainId, lowered);
    if (!id) return Result::kNoMailBox;
    if (change.password) {
      UpdateMailBoxText(*db_, "UPDATE mailboxes SET password = ? WHERE id = ?", *id,
                        *change.password);
    }
    if (change.aliases) {
      UpdateMailBoxText(*db_, "UPDATE mailboxes SET aliases = ? WHERE id = ?", *id, *change.aliases);
    }
    if (change.quota) {
      Statement update(*db_, "UPDATE mailboxes SET quota = ? WHERE id = ?");
      update.Bind(1, *change.quota).Bind(2, *id).Run();
    }
    transaction.Commit();
    // Only the fields present in change are patched into the catalog.
    UpdateCatalogMailBox(domainName, [&](DomainRecord& record) {
      return record.ChangeMailBox(record.FindByName(lowered), change.password, change.aliases, change.quota);
    });
  }
  return Result::kOk;
}

void Store::RecordLogin(const MailBoxTarget& target, uint32_t ip) {
  // Wall-clock seconds, because IsAuthorised compares this value with ::time.
  const int64_t now = ::time(nullptr);
  std::lock_guard writer(writerMutex_);
  {
    std::lock_guard db(dbMutex_);
    Statement update(*db_,
                     "UPDATE mailboxes SET last_from_ip = ?, last_from_time = ? WHERE id = ?");
    update.Bind(1, int64_t{ip}).Bind(2, now).Bind(3, target.id).Run();
  }
  std::unique_lock catalog(catalogMutex_);
  // Records the login per ip, which IsAuthorised uses for senders outside the local domains.
  catalog_.NoteLogin(ip, now);
  DomainRecord* domain = catalog_.MutableDomain(catalog_.FindDomain(target.domain));
  if (!domain) return;
  const int32_t index = domain->FindByName(target.name);
  // The id check leaves alone a mailbox removed and created again under the same name.
  if (index < 0 || domain->mailBoxes[static_cast<size_t>(index)].id != target.id) return;
  domain->mailBoxes[static_cast<size_t>(index)].lastFromIp = ip;
  domain->mailBoxes[static_cast<size_t>(index)].lastFromTime = now;
}

// Answers from the catalog only, without a refresh; nullopt when the mailbox is gone or was
// replaced.
std::optional<int64_t> Store::CurrentQuota(const MailBoxTarget& target) {
  std::shared_lock catalog(catalogMutex_);
  const DomainRecord* domain = catalog_.Domain(catalog_.FindDomain(target.domain));
  if (!domain) return std::nullopt;
  const int32_t index = domain->FindByName(target.name);
  if (index < 0 || domain->mailBoxes[static_cast<size_t>(index)].id != target.id) {
    return std::nullopt;
  }
  return domain->mailBoxes[static_cast<size_t>(index)].quota;
}

}  // namespace mailbox
