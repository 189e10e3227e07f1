// What a response means for the question it answers: the records asked
// for, an alias to follow, a referral to other name servers, or one of the
// negative and failed outcomes. Pure functions over parsed messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dns/DnsPacket.h"

namespace dns {

// RFC 5452 9.1: a response is taken for a question only when it is a
// response to a standard query, carries the question's ID, and its question
// section equals the one asked (name without regard to case, type, class).
// A question that merely contains the name asked is another question.
bool AnswersQuestion(const Message& message, uint16_t id, std::string_view name, RecordType type);

struct Verdict {
  enum class Kind {
    kRecords,       // records of the type asked (name: the owner, after aliases)
    kAlias,         // a CNAME chain that ends without them: ask again for name
    kReferral,      // ask the name servers of zone
    kNoData,        // the name exists without records of the type
    kNoSuchDomain,  // NXDOMAIN
    kServerFailure, // SERVFAIL
    kRefused,       // REFUSED, NOTIMP, FORMERR or another error code
    kLame,          // a referral that leads nowhere nearer the name
    kTruncated,     // TC over UDP: ask again over TCP
  };
  Kind kind = Kind::kRefused;
  uint8_t rcode = 0;
  std::string name;
  std::vector<Record> records;
  // Smallest TTL of the records and the aliases that led to them; for the
  // negative kinds the SOA's negative TTL (kNoNegativeTtl without one).
  uint32_t ttl = 0;
  std::string zone;                      // kReferral
  std::vector<std::string> nameServers;  // kReferral
  std::vector<Address4> glue;            // kReferral: addresses given for the name servers
};

inline constexpr uint32_t kNoNegativeTtl = 0xFFFFFFFF;
// Aliases followed within one response.
inline constexpr int kMaxAliasesInResponse = 8;

// The meaning of a response that AnswersQuestion accepted, for name and
// type, from a server asked as holding zone (the starting server: "").
// Over TCP the TC bit means nothing.
Verdict Judge(const Message& message, std::string_view name, RecordType type, std::string_view zone, bool overTcp);

}  // namespace dns
