// DNS query packets and the parsers of MX and A answers.
//
// Answers are untrusted datagrams: every read is checked against the
// datagram's own length. A record, a name or a compression pointer that runs
// past the end, a pointer loop, or counts that promise more records than the
// datagram holds make the whole answer unusable (kNoAnswer); nothing is ever
// read outside the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/MXAddressList.h"

namespace dns {

// Result codes of the lookups.
enum ResultCode : int32_t {
  kMXFound = 0,            // the list is filled
  kNoAnswer = 3,           // time-out, error response, bad question, malformed, too deep
  kQuestionMismatch = 6,   // the answer's question is not for the name asked
  kNoQuestion = 7,         // the answer has no question
  kReferral = 1006,        // authority name servers; the referral address holds one of theirs
  kAFound = 1009,          // an A record was found
};

enum class QueryKind : uint16_t { kA = 1, kMX = 15 };

inline constexpr size_t kMaxDatagram = 4096;
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxLabelLength = 63;
inline constexpr size_t kMaxQuestionNameLength = 64;  // up to its zero byte
inline constexpr size_t kMaxExchangeNameBytes = 257;
inline constexpr int kMaxPointerExpansions = 10;
// MX queries always carry these ID bytes; A queries a random number 0..999
// written low byte first.
inline constexpr uint16_t kMXQueryId = 0x0010;
inline constexpr uint16_t kMaxAQueryId = 999;

// Labels split at ".", each cut to 63 characters, each as a length byte and
// its characters, then a zero byte. A trailing "." adds no empty label; an
// empty label in the middle ("a..b") gives a zero byte that ends the name
// there for the server.
std::vector<uint8_t> EncodeDomainName(std::string_view name);

// A standard query without recursion for one name: header (ID written low
// byte first, flags 0, QDCOUNT 1), the name, QTYPE, QCLASS IN.
std::vector<uint8_t> BuildQuery(QueryKind kind, std::string_view name, uint16_t id);

// The name at offset in the packet, dotted with a trailing "." (the root is
// empty), following compression pointers (at most 10). The first part, up to
// the first pointer, is read from at most firstPartLimit bytes. False when
// the name runs past the packet or that limit, a pointer leaves the packet,
// or pointers nest deeper than 10.
bool DecodeDomainName(std::span<const uint8_t> packet, size_t offset, size_t firstPartLimit,
                      std::string& text);

// Picks between two candidate addresses of a referral: true keeps the later
// one. The resolver flips a fair coin.
using Chooser = std::function<bool()>;

// Checks the answer against the name asked, then lists its exchangers in the
// order of the answer section (kMXFound). Without MX records: kReferral when
// the authority section names name servers, and referral is set from the
// A records of the additional section; otherwise kNoAnswer. The list is
// cleared once the question checks pass.
int32_t ParseMXAnswer(std::span<const uint8_t> packet, std::string_view name, TMXAddressList& list,
                      Address4& referral, const Chooser& choose);

// The first A record of the answer section (kAFound), else a referral as
// above with address set from the additional section.
int32_t ParseAAnswer(std::span<const uint8_t> packet, std::string_view name, Address4& address,
                     const Chooser& choose);

}  // namespace dns
