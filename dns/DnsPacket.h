// DNS messages on the wire (RFC 1035): queries built, responses parsed, and
// the two-byte length that frames a message over TCP.
//
// Responses are untrusted bytes: every read is checked against the
// message's own length, and a compression pointer must point to an earlier
// byte of the message (so pointers can never loop) before it is followed. A
// record, a name or a pointer that runs past the end, counts that promise
// more records than the message holds, or record data whose length does not
// fit its type make the whole message unusable (nullopt); nothing is ever
// read outside the bytes given.
//
// Names are held as text in absolute form: labels joined by ".", with a
// final "." ("mx.example.com."; the root is "."). A name whose labels hold
// anything but printable ASCII other than "." is not a plain name: records
// that carry one are kept but marked, and never match a name asked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/MXAddressList.h"

namespace dns {

using Address6 = std::array<uint8_t, 16>;

enum class RecordType : uint16_t { kA = 1, kNS = 2, kCNAME = 5, kSOA = 6, kPTR = 12, kMX = 15, kTXT = 16, kAAAA = 28 };
inline constexpr uint16_t kClassIN = 1;

// Response codes (RFC 1035 4.1.1).
inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeFormatError = 1;
inline constexpr uint8_t kRcodeServerFailure = 2;
inline constexpr uint8_t kRcodeNameError = 3;  // NXDOMAIN
inline constexpr uint8_t kRcodeNotImplemented = 4;
inline constexpr uint8_t kRcodeRefused = 5;

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxLabelLength = 63;
inline constexpr size_t kMaxNameLength = 255;  // on the wire, length bytes and the final zero included
inline constexpr size_t kMaxMessage = 65535;   // what the TCP length can say

struct Record {
  std::string owner;  // absolute; "" when not a plain name
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ttl = 0;
  // The data, by type; the rest stays empty.
  Address4 a{};             // A
  Address6 aaaa{};          // AAAA
  uint16_t preference = 0;  // MX
  std::string host;         // MX exchange, NS name server, CNAME target, PTR name; "" when not a plain name
  std::string text;         // TXT: its character-strings joined
  uint32_t negativeTtl = 0; // SOA: the smaller of its TTL and its MINIMUM (RFC 2308)
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::string questionName;  // absolute; "" when not a plain name
  uint16_t questionType = 0;
  uint16_t questionClass = 0;
  std::vector<Record> answers, authority, additional;

  bool IsResponse() const { return flags & 0x8000; }
  uint8_t Opcode() const { return static_cast<uint8_t>((flags >> 11) & 0x0F); }
  bool Authoritative() const { return flags & 0x0400; }
  bool Truncated() const { return flags & 0x0200; }
  uint8_t Rcode() const { return static_cast<uint8_t>(flags & 0x000F); }
};

// One message with exactly one question. nullopt when it is malformed.
std::optional<Message> ParseMessage(std::span<const uint8_t> bytes);

// The name in absolute form when it can be asked: one or more labels of 1
// to 63 plain characters, at most 255 bytes on the wire; a final "." is
// optional. nullopt otherwise (an empty name, an empty label, ...).
std::optional<std::string> AbsoluteName(std::string_view name);
// The wire form of an absolute name: each label as a length byte and its
// characters, then a zero byte.
std::vector<uint8_t> EncodeName(std::string_view absolute);
// ASCII letters compare without case (RFC 4343).
bool SameName(std::string_view a, std::string_view b);
// name is zone or lies below it ("." holds every name).
bool IsWithin(std::string_view name, std::string_view zone);
// The absolute name in lower case: the key under which answers are kept.
std::string NameKey(std::string_view absolute);

// A standard query for one name (absolute form) of the class IN, recursion
// desired: a recursive server answers it whole, an authoritative one
// answers or refers, and referrals are followed either way.
std::vector<uint8_t> BuildQuery(uint16_t id, std::string_view absolute, RecordType type);

// The same message with its two-byte length in front, for TCP.
std::vector<uint8_t> FrameForTcp(std::span<const uint8_t> message);

// Takes the bytes of a TCP connection as they come and hands out whole
// messages, however the stream was cut.
class TcpFrameReader {
 public:
  // False (nothing taken) when the bytes held would exceed two whole
  // messages of the largest size: a peer that sends without end.
  bool Append(std::span<const uint8_t> bytes);
  // The first whole message, removed from what is held.
  std::optional<std::vector<uint8_t>> Take();
  size_t Held() const { return held_.size(); }

 private:
  std::vector<uint8_t> held_;
};

}  // namespace dns
