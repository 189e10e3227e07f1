// The in-memory copy of the domain and mailbox tables, so that the lookups
// the SMTP server makes for every recipient never touch the disk.
//
// Domains are kept sorted by name and mailboxes by name within their domain;
// positions in these lists are the indexes the interface hands out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mailbox {

class Database;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

template <typename Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

struct MailBoxRecord {
  int64_t id = 0;
  std::string name;
  std::string password;
  std::string aliases;
  int64_t quota = 0;
  uint32_t lastFromIp = 0;   // a.b.c.d as (a << 24) | ... | d; 0 = never
  int64_t lastFromTime = 0;  // seconds since 1970
};

struct DomainRecord {
  int64_t id = 0;
  std::string name;
  std::string webMaster;
  std::string relayTo;
  std::string copyTo;
  bool isDefault = false;
  std::vector<MailBoxRecord> mailBoxes;

  // Index of the mailbox that a lower-case local part names; mailbox names
  // win over aliases, and an alias claimed twice goes to the first mailbox.
  int32_t FindMailBox(std::string_view local) const;
  int32_t FindByName(std::string_view name) const;
  void IndexLocalParts();

  // One committed change, applied without reloading or re-sorting the
  // list: the cost does not grow with the number of mailboxes (but for
  // moving the entries after the one added or removed). False when the
  // mailbox is not where the change expects it.
  bool InsertMailBox(const MailBoxRecord& mailbox);
  bool EraseMailBox(int32_t index);
  bool ChangeMailBox(int32_t index, const std::optional<std::string>& password,
                     const std::optional<std::string>& aliases, const std::optional<int64_t>& quota);

 private:
  StringMap<int32_t> localParts_;
};

class Catalog {
 public:
  const std::vector<std::shared_ptr<DomainRecord>>& Domains() const { return domains_; }
  int32_t FindDomain(std::string_view lowered) const;
  int32_t DefaultDomain() const { return default_; }
  const DomainRecord* Domain(int32_t index) const;
  DomainRecord* MutableDomain(int32_t index);

  void SetDomains(std::vector<std::shared_ptr<DomainRecord>> domains);

  void NoteLogin(uint32_t ip, int64_t time);
  int64_t LatestLogin(uint32_t ip) const;

 private:
  void Index();
  std::vector<std::shared_ptr<DomainRecord>> domains_;
  StringMap<int32_t> byName_;
  std::unordered_map<uint32_t, int64_t> loginByIp_;
  int32_t default_ = -1;
};

Catalog LoadCatalog(Database& db);

}  // namespace mailbox
