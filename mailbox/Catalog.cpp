/*
 * Builds the in-memory domain and mailbox records from the database and keeps their lookup maps
 * consistent as single changes are applied. LoadCatalog reads every domain and attaches mailbox
 * rows to their owner by id. It then sorts each domain's mailboxes and indexes their local parts,
 * and SetDomains sorts the domains and builds the name index and the per-IP latest-login map. Each
 * domain's localParts_ maps mailbox names and aliases to positions in mailBoxes. Any step that
 * shifts positions must therefore adjust or rebuild that map.
 */
#include "mailbox/Catalog.h"

#include <algorithm>
#include <utility>

#include "mailbox/Database.h"
#include "mailbox/Names.h"

namespace mailbox {
namespace {

constexpr const char* kSelectDomains =
    "SELECT id, name, webmaster, relay_to, copy_to, is_default FROM domains";
constexpr const char* kSelectMailBoxes =
    "SELECT domain_id, id, name, password, aliases, quota, last_from_ip, last_from_time "
    "FROM mailboxes";

// Column positions follow kSelectDomains; changing that query means changing these indexes.
std::shared_ptr<DomainRecord> DomainFromRow(const Statement& row) {
  auto domain = std::make_shared<DomainRecord>();
  domain->id = row.Int(0);
  domain->name = row.Text(1);
  domain->webMaster = row.Text(2);
  domain->relayTo = row.Text(3);
  domain->copyTo = row.Text(4);
  domain->isDefault = row.Int(5) != 0;
  return domain;
}

// Column 0, domain_id, is read by LoadCatalog to find the owner and is not stored in the record.
MailBoxRecord MailBoxFromRow(const Statement& row) {
  MailBoxRecord mailbox;
  mailbox.id = row.Int(1);
  mailbox.name = row.Text(2);
  mailbox.password = row.Text(3);
  mailbox.aliases = row.Text(4);
  mailbox.quota = row.Int(5);
  mailbox.lastFromIp = static_cast<uint32_t>(row.Int(6));
  mailbox.lastFromTime = row.Int(7);
  return mailbox;
}

// Indexing must follow the sort, because localParts_ stores positions that the sort would move.
void SortMailBoxes(DomainRecord& domain) {
  std::sort(domain.mailBoxes.begin(), domain.mailBoxes.end(),
            [](const MailBoxRecord& a, const MailBoxRecord& b) { return a.name < b.name; });
  domain.IndexLocalParts();
}

}  // namespace

// StringHash is transparent, so a string_view key is looked up without building a std::string.
// Returns -1 when neither a name nor an alias matches.
int32_t DomainRecord::FindMailBox(std::string_view local) const {
  const auto found = localParts_.find(local);
  return found == localParts_.end() ? -1 : found->second;
}

// A binary search that depends on mailBoxes being sorted by name; it matches names only, never
// aliases.
int32_t DomainRecord::FindByName(std::string_view name) const {
  const auto found = std::lower_bound(
      mailBoxes.begin(), mailBoxes.end(), name,
      [](const MailBoxRecord& mailbox, std::string_view key) { return mailbox.name < key; });
  if (found == mailBoxes.end() || found->name != name) return -1;
  return static_cast<int32_t>(found - mailBoxes.begin());
}

// All names are inserted before any alias, and emplace never overwrites. A name therefore beats an
// alias with the same text, and among aliases the earliest position wins. For example, if "ann"
// (0) and "bob" (1) both list "info", then "info" maps to 0.
void DomainRecord::IndexLocalParts() {
  localParts_.clear();
  localParts_.reserve(mailBoxes.size() * 2);
  for (size_t i = 0; i < mailBoxes.size(); ++i) {
    localParts_.emplace(mailBoxes[i].name, static_cast<int32_t>(i));
  }
  for (size_t i = 0; i < mailBoxes.size(); ++i) {
    for (std::string& alias : AliasNames(mailBoxes[i].aliases, name)) {
      localParts_.emplace(std::move(alias), static_cast<int32_t>(i));
    }
  }
}

// Positions after the one that moved shift by one; an alias goes to the
// first mailbox that claims it, and never over a mailbox's own name.
bool DomainRecord::InsertMailBox(const MailBoxRecord& mailbox) {
  const auto at = std::lower_bound(
      mailBoxes.begin(), mailBoxes.end(), mailbox.name,
      [](const MailBoxRecord& existing, const std::string& key) { return existing.name < key; });
  if (at != mailBoxes.end() && at->name == mailbox.name) return false;
  const int32_t index = static_cast<int32_t>(at - mailBoxes.begin());
  mailBoxes.insert(at, mailbox);
  // Every stored position at or after the insertion point moves up by one, so existing entries
  // keep pointing at the same mailbox.
  for (auto& [local, position] : localParts_)
    if (position >= index) ++position;
  // operator[] overwrites, so the new mailbox's name replaces any alias entry with the same text.
  localParts_[mailbox.name] = index;
  for (std::string& alias : AliasNames(mailbox.aliases, name)) {
    const auto [found, added] = localParts_.emplace(alias, index);
    if (added) continue;
    const int32_t claimant = found->second;
    // The alias is taken over only when the current holder's entry is an alias, not its name, and
    // the new mailbox sorts earlier. For example, if "bob" holds "info" and "ann" is inserted at
    // 0, bob shifts to 1 and "info" moves to 0, matching IndexLocalParts.
    if (mailBoxes[static_cast<size_t>(claimant)].name != found->first && index < claimant) found->second = index;
  }
  return true;
}

bool DomainRecord::EraseMailBox(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= mailBoxes.size()) return false;
  // Computed before the erase, since the record is gone afterwards.
  const bool hadAliases = !AliasNames(mailBoxes[static_cast<size_t>(index)].aliases, name).empty();
  localParts_.erase(mailBoxes[static_cast<size_t>(index)].name);
  mailBoxes.erase(mailBoxes.begin() + index);
  // Another mailbox may claim an alias the removed one held.
  if (hadAliases) {
    IndexLocalParts();
    return true;
  }
  // Without aliases, the removed mailbox's name was its only entry, so shifting later positions
  // down by one is enough.
  for (auto& [local, position] : localParts_)
    if (position > index) --position;
  return true;
}

// Only the fields given are applied. The name never changes, so positions stay; the map is rebuilt
// only when the alias text actually differs.
bool DomainRecord::ChangeMailBox(int32_t index, const std::optional<std::string>& password,
                                 const std::optional<std::string>& aliases, const std::optional<int64_t>& quota) {
  if (index < 0 || static_cast<size_t>(index) >= mailBoxes.size()) return false;
  MailBoxRecord& mailbox = mailBoxes[static_cast<size_t>(index)];
  if (password) mailbox.password = *password;
  if (quota) mailbox.quota = *quota;
  if (aliases && *aliases != mailbox.aliases) {
    mailbox.aliases = *aliases;
    IndexLocalParts();
  }
  return true;
}

// Matches stored names exactly; no case folding is done here.
int32_t Catalog::FindDomain(std::string_view lowered) const {
  const auto found = byName_.find(lowered);
  return found == byName_.end() ? -1 : found->second;
}

const DomainRecord* Catalog::Domain(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= domains_.size()) return nullptr;
  return domains_[static_cast<size_t>(index)].get();
}

// Reuses the bounds check of the const Domain; out-of-range indexes give nullptr.
DomainRecord* Catalog::MutableDomain(int32_t index) {
  return const_cast<DomainRecord*>(std::as_const(*this).Domain(index));
}

// Positions handed out before this call refer to the old order, because the domains are re-sorted
// by name.
void Catalog::SetDomains(std::vector<std::shared_ptr<DomainRecord>> domains) {
  domains_ = std::move(domains);
  std::sort(domains_.begin(), domains_.end(),
            [](const auto& a, const auto& b) { return a->name < b->name; });
  loginByIp_.clear();
  for (const auto& domain : domains_) {
    for (const MailBoxRecord& mailbox : domain->mailBoxes) {
      // A stored IP of 0 means the mailbox never logged in, so it is not counted.
      if (mailbox.lastFromIp != 0) NoteLogin(mailbox.lastFromIp, mailbox.lastFromTime);
    }
  }
  Index();
}

void Catalog::Index() {
  byName_.clear();
  default_ = -1;
  for (size_t i = 0; i < domains_.size(); ++i) {
    byName_.emplace(domains_[i]->name, static_cast<int32_t>(i));
    // The first domain marked default in sorted order wins; default_ stays -1 when none is marked.
    if (domains_[i]->isDefault && default_ < 0) default_ = static_cast<int32_t>(i);
  }
}

void Catalog::NoteLogin(uint32_t ip, int64_t time) {
  // operator[] creates a 0 entry for a new IP, so max keeps the latest time and never lets an
  // older login overwrite a newer one.
  int64_t& latest = loginByIp_[ip];
  latest = std::max(latest, time);
}

int64_t Catalog::LatestLogin(uint32_t ip) const {
  const auto found = loginByIp_.find(ip);
  return found == loginByIp_.end() ? 0 : found->second;
}

Catalog LoadCatalog(Database& db) {
  std::vector<std::shared_ptr<DomainRecord>> domains;
  std::unordered_map<int64_t, DomainRecord*> byId;
  Statement domainRows(db, kSelectDomains);
  while (domainRows.Step()) {
    domains.push_back(DomainFromRow(domainRows));
    // byId points into records owned by domains, which outlive this map within the function.
    byId[domains.back()->id] = domains.back().get();
  }
  Statement mailboxRows(db, kSelectMailBoxes);
  while (mailboxRows.Step()) {
    const auto owner = byId.find(mailboxRows.Int(0));
    // A mailbox row whose domain_id matches no loaded domain is dropped.
    if (owner != byId.end()) owner->second->mailBoxes.push_back(MailBoxFromRow(mailboxRows));
  }
  for (auto& domain : domains) SortMailBoxes(*domain);
  Catalog catalog;
  catalog.SetDomains(std::move(domains));
  return catalog;
}

}  // namespace mailbox
