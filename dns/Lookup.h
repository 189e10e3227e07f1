// What a lookup asks and how it ended: the words shared by the resolver and
// the code that starts lookups and acts on their results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dns/DnsPacket.h"
#include "dns/MXAddressList.h"

namespace dns {

enum class LookupKind : uint8_t {
  kMailExchangers,  // MX, else the domain's own address (RFC 5321 5.1), with the exchangers' addresses
  kA,
  kAAAA,
  kTXT,
  kPTR,  // the name is the address's in-addr.arpa name
};

enum class Status : uint8_t {
  kFound,          // records found (exchangers: see their addresses)
  kNoSuchDomain,   // NXDOMAIN: the name does not exist
  kNoRecords,      // the name exists without such records (mail: no MX and no address)
  kNullMX,         // the domain accepts no mail (RFC 7505)
  kServerFailure,  // SERVFAIL, or no server left to ask
  kRefused,        // REFUSED or another error answer, lame referrals
  kTimedOut,       // no usable answer before the lookup's deadline
  kBadName,        // a name that cannot be asked (empty, a label over 63 bytes, over 255 bytes)
};

// The outcomes that stay the same when asked again: NXDOMAIN, no data,
// null MX and bad names. The others may pass.
bool IsPermanent(Status status);

using LookupId = uint64_t;

struct LookupResult {
  LookupId id = 0;
  LookupKind kind = LookupKind::kA;
  std::string name;             // as given when the lookup was started
  Status status = Status::kTimedOut;
  std::string detail;           // why it failed, as a sentence for logs and notices; "" when found
  std::vector<Address4> addresses;    // kA
  std::vector<Address6> addresses6;   // kAAAA
  std::vector<std::string> texts;     // kTXT, one per record, its strings joined
  std::vector<std::string> hosts;     // kPTR, absolute
  // kMailExchangers, status kFound: at most kMaxExchangers by preference
  // (equal ones in the server's order), each with the addresses its A
  // lookup gave or the reason it gave none.
  TMXAddressList exchangers;
  bool implicitMX = false;      // no MX: the one exchanger is the domain itself
};

// MX records worked through for one domain; the rest are not looked at.
inline constexpr size_t kMaxExchangers = 10;

}  // namespace dns
