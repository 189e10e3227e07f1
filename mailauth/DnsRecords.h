// The DNS records a hosted domain publishes so that its mail is accepted:
// MX, SPF, the DKIM keys and DMARC, in zone-file syntax (what kestctl dns
// records prints and the web administration's domain page shows).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mailauth/DkimKeys.h"

namespace mailauth {

inline constexpr char kSpfRecordToPublish[] = "v=spf1 mx -all";
inline constexpr char kDmarcRecordToPublish[] = "v=DMARC1; p=quarantine; adkim=r; aspf=r";
inline constexpr int kMxPreference = 10;

struct DomainRecords {
  std::string domain;
  std::string host;                    // this host's name (serverhostname): the MX
  std::vector<std::string> addresses;  // this host's addresses
  std::vector<PublishedKey> keys;      // the active DKIM keys
  bool signingOn = true;
};

std::string ZoneRecords(const DomainRecords& records);
// A TXT record's data in zone-file syntax: strings of at most 255 bytes,
// in parentheses over several lines when there is more than one.
std::string TxtRecordData(std::string_view value);
std::string AbsoluteName(std::string_view name);

// This host's addresses as mail sees them: the SMTP listen addresses, and
// for a listen address of 0.0.0.0 (or none) the addresses of the host's name.
std::vector<std::string> MailHostAddresses();

// The records of a domain as the running program (or kestctl) sees them.
DomainRecords RecordsOf(const std::string& domain, const std::string& host, DkimKeyStore& keys);

}  // namespace mailauth
