// Small builders for DNS messages in tests: each returns the bytes of one
// part, and parts are joined with +.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "dns/DnsPacket.h"

namespace dnstest {

using Bytes = std::vector<uint8_t>;

// Takes the left part by value and appends the right, so a chain such as Header(...) +
// Question(...) + MX(...) builds one message left to right.
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Network byte order, high byte first: U16(0x1234) gives 12 34.
inline Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
// The high half goes first, so U32(3600), which is 0x00000E10, gives 00 00 0E 10.
inline Bytes U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)) + U16(static_cast<uint16_t>(v)); }

inline constexpr uint16_t kTestId = 0x1000;

// A response header: ID 10 00, QR and AA set (aa false: QR only), the rcode
// in the low nibble of byte 3, TC when truncated.
inline Bytes Header(uint16_t an, uint16_t ns, uint16_t ar, uint8_t rcode = 0, uint16_t qd = 1, bool aa = true,
                    bool truncated = false) {
  // In the first flag byte, 0x80 is QR, 0x04 is AA and 0x02 is TC. With the defaults this is 0x84;
  // opcode, RD and RA stay zero.
  uint8_t high = static_cast<uint8_t>(0x80 | (aa ? 0x04 : 0) | (truncated ? 0x02 : 0));
  // The wire order of the counts is qd, an, ns, ar, unlike the parameter order. The result is
  // always 12 bytes.
  return U16(kTestId) + Bytes{high, rcode} + U16(qd) + U16(an) + U16(ns) + U16(ar);
}
inline Bytes Name(std::string_view dotted) { return dns::EncodeName(dotted); }
inline Bytes Label(std::string_view text) {
  // One length byte, then the text, so the text must be at most 255 bytes.
  return Bytes{static_cast<uint8_t>(text.size())} + Bytes(text.begin(), text.end());
}
// The top two bits mark a compression pointer with a 14-bit offset. Pointer(12) gives C0 0C, the
// first name after the 12-byte header.
inline Bytes Pointer(uint16_t offset) { return {static_cast<uint8_t>(0xC0 | offset >> 8), static_cast<uint8_t>(offset)}; }
// The class is always 1 (IN); the type defaults to 15 (MX).
inline Bytes Question(std::string_view name, uint16_t type = 15) { return Name(name) + U16(type) + U16(1); }
inline Bytes Record(const Bytes& owner, uint16_t type, const Bytes& rdata, uint32_t ttl = 3600) {
  return owner + U16(type) + U16(1) + U32(ttl) + U16(static_cast<uint16_t>(rdata.size())) + rdata;
}
inline Bytes MX(uint16_t preference, const Bytes& exchange, const Bytes& owner = Pointer(12)) {
  return Record(owner, 15, U16(preference) + exchange);
}
inline Bytes A(const Bytes& owner, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t ttl = 3600) {
  return Record(owner, 1, {a, b, c, d}, ttl);
}
inline Bytes NS(const Bytes& owner, const Bytes& host) { return Record(owner, 2, host); }
inline Bytes CNAME(const Bytes& owner, const Bytes& target, uint32_t ttl = 3600) {
  return Record(owner, 5, target, ttl);
}
// Each string becomes its own length-prefixed character string: {"ab", "c"} gives 02 a b 01 c.
inline Bytes TXT(const Bytes& owner, std::initializer_list<std::string_view> strings) {
  Bytes data;
  for (std::string_view s : strings) data = data + Label(s);
  return Record(owner, 16, data);
}
inline Bytes SOA(const Bytes& owner, uint32_t ttl, uint32_t minimum) {
  // Serial, refresh, retry and expire are fixed at 1 to 4; only the last field (minimum) and the
  // record's TTL vary.
  return Record(owner, 6, Name("ns.x") + Name("admin.x") + U32(1) + U32(2) + U32(3) + U32(4) + U32(minimum), ttl);
}

}  // namespace dnstest
