#include "core/MailStore.h"

#include <cstring>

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

}  // namespace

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
