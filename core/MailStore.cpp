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

}  // namespace

std::string GetDomainRelayTo(int32_t domainIndex) { return DomainField(domainIndex, kDomainFieldRelayTo); }
std::string GetDomainCopyTo(int32_t domainIndex) { return DomainField(domainIndex, kDomainFieldCopyTo); }

}  // namespace core
