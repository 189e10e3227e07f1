// kestctl domain set: the per-domain settings the SMTP server reads (the
// relay host and the domain that receives senders' copies).
#include <cstdio>
#include <cstring>
#include <string>

#include "mailbox/MailBox.h"
#include "tools/Verbs.h"

namespace kestctl {
namespace {

// Size given to SetDomainInfo for either text field; the value must be shorter than this, so at
// most 510 bytes are accepted.
constexpr int32_t kFieldCapacity = 511;

int DomainSet(const Arguments& arguments) {
  // Needs exactly three arguments: domain, field name and value; returns kExitUsage directly,
  // without UsageError.
  if (arguments.size() != 3) return kExitUsage;
  std::string domain(arguments[0]), field(arguments[1]), value(arguments[2]);
  int32_t index = DomainNameToIndex(domain.c_str());
  if (index < 0) {
    std::fprintf(stderr, "kestctl: no such domain %s\n", domain.c_str());
    return kExitFailure;
  }
  // For example, a 511-byte value is refused, while 510 bytes fit and leave the zeroed buffer
  // terminated by a NUL.
  if (value.size() >= static_cast<size_t>(kFieldCapacity)) {
    std::fprintf(stderr, "kestctl: the value is too long\n");
    return kExitFailure;
  }
  char text[kFieldCapacity + 1] = {};
  std::memcpy(text, value.data(), value.size());
  DomainInfo info{};
  // Mask names the single field to change, so only the relay host or the copy domain is written;
  // DomainInfo{} leaves the other pointer null.
  info.Size = sizeof info;
  info.DomainIndex = index;
  if (field == "relayto") {
    info.Mask = kDomainFieldRelayTo;
    info.RelayTo = text;
    info.RelayToSize = kFieldCapacity;
  } else if (field == "copyto") {
    info.Mask = kDomainFieldCopyTo;
    info.CopyTo = text;
    info.CopyToSize = kFieldCapacity;
  } else {
    std::fprintf(stderr, "kestctl: unknown domain setting %s (relayto or copyto)\n", field.c_str());
    return kExitUsage;
  }
  // A negative result means the change failed; the domain index was already checked above.
  if (SetDomainInfo(&info) < 0) {
    std::fprintf(stderr, "kestctl: cannot change %s of %s\n", field.c_str(), domain.c_str());
    return kExitFailure;
  }
  std::printf("%s %s set to \"%s\"\n", domain.c_str(), field.c_str(), value.c_str());
  return kExitOk;
}

const VerbRegistration kDomainSettingVerbs{
    {"domain", "set", "NAME relayto|copyto VALUE", "set a domain's relay host or copy domain", DomainSet},
};

}  // namespace
}  // namespace kestctl
