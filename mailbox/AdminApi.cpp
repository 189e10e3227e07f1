/*
 * Exposes the mailbox administration operations as plain functions that return a Result and never
 * let an exception escape. Each operation reaches the process store as the administration user
 * through Guarded, which turns both a store that cannot be opened and any thrown exception into
 * kStoreError. Mailbox operations first resolve an address with MailBoxByName and then pass the
 * resulting pair of names to the store. The single-field setters each fill one field of a
 * MailBoxChange and share ChangeByAddress.
 */
#include "mailbox/CurrentStore.h"
#include "mailbox/MailBoxAdmin.h"
#include "mailbox/Names.h"

namespace mailbox::admin {
namespace {

// Runs body against the current store. The catch-all together with noexcept means a caller sees
// kStoreError whether the store is missing or body throws.
template <typename Body>
Result Guarded(Body body) noexcept {
  try {
    Store* store = CurrentStore(StoreUser::kAdministration);
    if (!store) return Result::kStoreError;
    return body(*store);
  } catch (...) {
    return Result::kStoreError;
  }
}

// Applies change to the mailbox that address names.
Result ChangeByAddress(std::string_view address, const MailBoxChange& change) {
  return Guarded([&](Store& store) {
    // MailBoxByName writes the reason into why when it returns no names, so the caller gets the
    // store's own failure code; kOk is only the starting value.
    Result why = Result::kOk;
    const auto names = store.MailBoxByName(address, why);
    if (!names) return why;
    return store.ChangeMailBox(names->first, names->second, change);
  });
}

}  // namespace

// The switch names every enumerator; the final return covers any other value, such as an integer
// cast to Result.
const char* ResultText(Result result) {
  switch (result) {
    case Result::kOk:
      return "done";
    case Result::kNoDomain:
      return "no such domain";
    case Result::kNoMailBox:
      return "no such mailbox";
    case Result::kExists:
      return "already exists";
    case Result::kBadName:
      return "invalid name";
    case Result::kBadValue:
      return "invalid value";
    case Result::kHandlesOpen:
      return "mailboxes are open";
    case Result::kStoreError:
      return "mailbox store error";
  }
  return "unknown result";
}

// Returns an empty string, not an error, when the store cannot be opened or Root throws.
std::string StoreDirectory() {
  try {
    Store* store = CurrentStore(StoreUser::kAdministration);
    return store ? store->Root() : std::string();
  } catch (...) {
    return {};
  }
}

// ResetCurrentStore reports kHandlesOpen while any handle is open, so this can fail without any
// exception.
Result ResetStore() {
  try {
    return ResetCurrentStore();
  } catch (...) {
    return Result::kStoreError;
  }
}

Result AddDomain(std::string_view name) {
  return Guarded([&](Store& store) { return store.AddDomain(name); });
}

Result DeleteDomain(std::string_view name) {
  return Guarded([&](Store& store) { return store.RemoveDomain(name); });
}

Result ListDomains(std::vector<DomainSummary>& domains) {
  return Guarded([&](Store& store) {
    domains = store.DomainSummaries();
    return Result::kOk;
  });
}

Result AddMailBox(std::string_view address, std::string_view password, int64_t quota,
                  std::string_view aliases) {
  // The password is checked before the store is opened, so a bad value never touches the store.
  if (password.empty() || !IsValidPassword(password)) return Result::kBadValue;
  return Guarded([&](Store& store) {
    Result why = Result::kOk;
    const auto names = store.MailBoxByName(address, why);
    if (!names) return why;
    // MailBoxChange serves here as the initial value set for the new mailbox, with all three
    // fields filled.
    MailBoxChange initial;
    initial.password = std::string(password);
    initial.quota = quota;
    initial.aliases = std::string(aliases);
    return store.AddMailBox(names->first, names->second, initial);
  });
}

Result DeleteMailBox(std::string_view address) {
  return Guarded([&](Store& store) {
    Result why = Result::kOk;
    const auto names = store.MailBoxByName(address, why);
    if (!names) return why;
    return store.RemoveMailBox(names->first, names->second);
  });
}

Result SetPassword(std::string_view address, std::string_view password) {
  // An empty password is rejected before the store is opened.
  if (password.empty()) return Result::kBadValue;
  MailBoxChange change;
  change.password = std::string(password);
  return ChangeByAddress(address, change);
}

Result SetQuota(std::string_view address, int64_t quota) {
  MailBoxChange change;
  change.quota = quota;
  return ChangeByAddress(address, change);
}

Result SetAliases(std::string_view address, std::string_view aliases) {
  MailBoxChange change;
  change.aliases = std::string(aliases);
  return ChangeByAddress(address, change);
}

Result ListMailBoxes(std::string_view domain, std::vector<MailBoxSummary>& mailboxes) {
  return Guarded([&](Store& store) {
    // found pairs the domain's key with its mailbox records; the key is turned into a domain index
    // to ask for usage of every position from 0 to the record count.
    const auto found = store.DomainMailBoxes(domain);
    if (!found) return Result::kNoDomain;
    // Sizes and counts as the store keeps them, not read from every Maildir.
    const int32_t index = store.DomainIndex(found->first);
    const auto usage = store.MailBoxUsage(index, 0, static_cast<int32_t>(found->second.size()));
    mailboxes.clear();
    for (size_t i = 0; i < found->second.size(); ++i) {
      const MailBoxRecord& record = found->second[i];
      MailBoxSummary summary;
      summary.name = record.name;
      summary.aliases = record.aliases;
      summary.quota = record.quota;
      // When usage is missing or shorter than the list, messageCount and size keep the
      // MailBoxSummary defaults.
      if (usage && i < usage->size()) {
        summary.messageCount = static_cast<int32_t>((*usage)[i].messages);
        summary.size = (*usage)[i].size;
      }
      // Unpacks the IP, stored as (a << 24) | ... | d, most significant byte first. For example,
      // 0xC0A80102 gives lastFrom {192, 168, 1, 2}; the cast keeps only the low byte of each
      // shift.
      for (int b = 0; b < 4; ++b) {
        summary.lastFrom[b] = static_cast<uint8_t>(record.lastFromIp >> (24 - 8 * b));
      }
      summary.lastLoginTime = record.lastFromTime;
      mailboxes.push_back(std::move(summary));
    }
    return Result::kOk;
  });
}

}  // namespace mailbox::admin
