// DNS block lists (RFC 5782): the name under which a list publishes a peer
// address, and what its answer means.
#pragma once

#include <string>
#include <string_view>

#include "dns/Lookup.h"
#include "mailauth/IpAddress.h"

namespace mailauth {

// "d.c.b.a.LIST" (IPv6: 32 nibbles).
std::string DnsblQueryName(const IpAddress& peer, std::string_view list);

enum class DnsblAnswer : uint8_t {
  kNotListed,  // NXDOMAIN (or no address)
  kListed,     // an address in 127.0.0.0/8 other than the list's error codes
  kRefused,    // 127.255.255.x: the list refuses to answer (rate, public resolver, terms)
  kFailed,     // no answer: taken as not listed
};
DnsblAnswer JudgeDnsblAnswer(const dns::LookupResult& result);

// The refusal an RCPT gets from a listed peer.
std::string DnsblRefusal(std::string_view peer, std::string_view list);

}  // namespace mailauth
