// Functions of the mailbox store beyond the 29 that the program imports,
// for kestctl and the tests. The program itself never calls them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mailbox::admin {

enum class Result {
  kOk,
  kNoDomain,
  kNoMailBox,
  kExists,
  kBadName,
  kBadValue,
  kHandlesOpen,
  kStoreError,
};

const char* ResultText(Result result);

struct DomainSummary {
  std::string name;
  bool isDefault = false;
  int32_t mailBoxCount = 0;
};

struct MailBoxSummary {
  std::string name;
  std::string aliases;
  int64_t quota = 0;  // bytes, 0 = none
  int32_t messageCount = 0;
  int64_t size = 0;           // bytes on disk
  uint8_t lastFrom[4] = {};   // address of the last POP3 login, 0.0.0.0 = never
  int64_t lastLoginTime = 0;  // seconds since 1970, 0 = never
};

// The store directory in use: KEST_MAILBOX_DIR, or MailBox/ beside the
// running program. Empty when the store cannot be opened.
std::string StoreDirectory();

// Closes the store; the next call opens it again, reading KEST_MAILBOX_DIR
// anew. Refused while handles are open.
Result ResetStore();

Result AddDomain(std::string_view name);
Result DeleteDomain(std::string_view name);
Result ListDomains(std::vector<DomainSummary>& domains);

// Addresses are "name@domain"; a bare name means the default domain. They
// name mailboxes, never aliases.
Result AddMailBox(std::string_view address, std::string_view password, int64_t quota,
                  std::string_view aliases);
Result DeleteMailBox(std::string_view address);
Result SetPassword(std::string_view address, std::string_view password);
Result SetQuota(std::string_view address, int64_t quota);
Result SetAliases(std::string_view address, std::string_view aliases);
Result ListMailBoxes(std::string_view domain, std::vector<MailBoxSummary>& mailboxes);

}  // namespace mailbox::admin
