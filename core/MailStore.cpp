#include "core/MailStore.h"

#include <cstring>

#include "core/TextUtil.h"

namespace core {
namespace {

constexpr int32_t kDomainTextCapacity = 511;

std::string DomainField(int32_t domainIndex, int32_t mask) {
  char webMaster[kDomainTextCapacity] = {};
  char relayTo[kDomainTextCapacity] = {};
  char copyTo[kDomainTextCapacity] = {};
  DomainInfo info{};
  info.Size = sizeof(DomainInfo);
  info.Mask = mask;
  info.DomainIndex = domainIndex;
  info.WebMaster = webMaster;
  info.WebMasterSize = kDomainTextCapacity;
  info.RelayTo = relayTo;
  info.RelayToSize = kDomainTextCapacity;
  info.CopyTo = copyTo;
  info.CopyToSize = kDomainTextCapacity;
  GetDomainInfo(&info);
  const char* field = mask == kDomainFieldRelayTo ? relayTo : copyTo;
  return std::string(field, strnlen(field, kDomainTextCapacity));
}

constexpr int32_t kNameCapacity = 256;
constexpr int32_t kPasswordCapacity = 256;
constexpr int32_t kAliasCapacity = 4096;

bool SameSecret(std::string_view stored, std::string_view given) {
  unsigned char difference = stored.size() == given.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ (i < stored.size() ? stored[i] : 0));
  return difference == 0;
}

// The alias list's addresses in the mailbox's own domain: names separated
// by commas, blanks or line ends; "name@domain" only for that domain.
void AddAliasAddresses(std::string_view aliases, const std::string& domain, std::vector<std::string>& out) {
  size_t start = 0;
  while (start < aliases.size()) {
    size_t end = aliases.find_first_of(", \r\n\t", start);
    if (end == std::string_view::npos) end = aliases.size();
    std::string name = LowerCase(aliases.substr(start, end - start));
    start = end + 1;
    if (name.empty()) continue;
    size_t at = name.find('@');
    if (at == std::string::npos)
      out.push_back(name + "@" + domain);
    else if (name.substr(at + 1) == domain)
      out.push_back(name);
  }
}

}  // namespace

MailBoxLogin CheckMailBoxLogin(const std::string& name, const std::string& password) {
  MailBoxLogin login;
  login.error = kMailErrorNoMailBox;
  size_t at = name.rfind('@');
  std::string domain = LowerCase(at == std::string::npos ? DefaultDomainName() : name.substr(at + 1));
  std::string user = LowerCase(at == std::string::npos ? name : name.substr(0, at));
  int32_t domainIndex = domain.empty() ? -1 : DomainNameToIndex(domain.c_str());
  int32_t mailboxIndex = domainIndex < 0 ? -1 : MailBoxNameToIndex(domainIndex, user.c_str());
  if (mailboxIndex < 0) return login;
  std::string stored(kPasswordCapacity, '\0');
  std::string aliases(kAliasCapacity, '\0');
  MailBoxInfo info{};
  info.Size = sizeof(MailBoxInfo);
  info.Password = stored.data();
  info.PasswordSize = kPasswordCapacity;
  info.Aliases = aliases.data();
  info.AliasesSize = kAliasCapacity;
  if (GetMailBoxInfo(domainIndex, mailboxIndex, &info, 0) != 0) return login;
  stored.resize(strnlen(stored.c_str(), stored.size()));
  aliases.resize(strnlen(aliases.c_str(), aliases.size()));
  // A mailbox without a password (just created) takes no logins.
  if (stored.empty() || !SameSecret(stored, password)) {
    login.error = kMailErrorBadPassword;
    return login;
  }
  login.error = 0;
  login.address = user + "@" + domain;
  login.senders.push_back(login.address);
  AddAliasAddresses(aliases, domain, login.senders);
  return login;
}

OpenedMailBox OpenMailBoxFor(const std::string& address, const char* password, const uint8_t* ip,
                             int32_t ipLength) {
  OpenedMailBox opened;
  int32_t result = OpenMailBox(address.c_str(), password, ip, ipLength);
  if (result > 100) {
    opened.handle.Reset(result);
    return opened;
  }
  opened.error = result == -1 || result < -100 ? GetLastMailError() : result;
  if (opened.error == 0) opened.error = kMailErrorUndefined;
  return opened;
}

bool IsTemporaryMailError(int32_t error) {
  return error != kMailErrorNoMailBox && error != kMailErrorFull && error != kMailErrorBadPassword &&
         error != kMailErrorNoMessage;
}

bool IsHostedDomain(const std::string& domain) { return DomainNameToIndex(domain.c_str()) >= 0; }

std::string DomainNameOf(int32_t domainIndex) {
  int32_t length = 0;
  if (GetDomainName(domainIndex, nullptr, &length) < 0 || length <= 0) return {};
  std::string name(static_cast<size_t>(length) + 1, '\0');
  if (GetDomainName(domainIndex, name.data(), &length) < 0) return {};
  name.resize(strnlen(name.c_str(), name.size()));
  return name;
}

std::string DefaultDomainName() {
  int32_t count = DomainCount();
  for (int32_t i = 0; i < count; ++i) {
    DomainInfo info{};
    info.Size = sizeof(DomainInfo);
    info.Mask = kDomainFieldDefault;
    info.DomainIndex = i;
    if (GetDomainInfo(&info) == 0 && info.IsDefault) return DomainNameOf(i);
  }
  return {};
}

std::vector<std::string> MailBoxAddressesOf(int32_t domainIndex) {
  std::vector<std::string> addresses;
  std::string domain = DomainNameOf(domainIndex);
  if (domain.empty()) return addresses;
  int32_t count = GetMailBoxCount(domainIndex);
  for (int32_t i = 0; i < count; ++i) {
    char name[kNameCapacity] = {};
    MailBoxInfo info{};
    info.Size = sizeof(MailBoxInfo);
    info.Name = name;
    info.NameSize = kNameCapacity;
    if (GetMailBoxInfo(domainIndex, i, &info, 0) == 0 && name[0] != '\0')
      addresses.push_back(std::string(name) + "@" + domain);
  }
  return addresses;
}

std::string GetDomainRelayTo(int32_t domainIndex) { return DomainField(domainIndex, kDomainFieldRelayTo); }
std::string GetDomainCopyTo(int32_t domainIndex) { return DomainField(domainIndex, kDomainFieldCopyTo); }

}  // namespace core
