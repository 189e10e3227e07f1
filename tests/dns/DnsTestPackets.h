// Small builders for DNS answers in tests: each returns the bytes of one
// part, and parts are joined with +.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "dns/DnsPacket.h"

namespace dnstest {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// An answer header: ID 10 00, response flags, rcode in the low nibble of byte 3.
inline Bytes Header(uint16_t an, uint16_t ns, uint16_t ar, uint8_t rcode = 0, uint16_t qd = 1) {
  return Bytes{0x10, 0x00, 0x84, rcode} + U16(qd) + U16(an) + U16(ns) + U16(ar);
}
inline Bytes Name(std::string_view dotted) { return dns::EncodeDomainName(dotted); }
inline Bytes Label(std::string_view text) {
  return Bytes{static_cast<uint8_t>(text.size())} + Bytes(text.begin(), text.end());
}
inline Bytes Pointer(uint16_t offset) { return {static_cast<uint8_t>(0xC0 | offset >> 8), static_cast<uint8_t>(offset)}; }
inline Bytes Question(std::string_view name, uint16_t type = 15) { return Name(name) + U16(type) + U16(1); }
inline Bytes Record(const Bytes& owner, uint16_t type, const Bytes& rdata) {
  return owner + U16(type) + U16(1) + Bytes{0, 0, 0x0E, 0x10} + U16(static_cast<uint16_t>(rdata.size())) + rdata;
}
inline Bytes MX(uint16_t preference, const Bytes& exchange) { return Record(Pointer(12), 15, U16(preference) + exchange); }
inline Bytes A(const Bytes& owner, uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Record(owner, 1, {a, b, c, d}); }
inline Bytes NS(const Bytes& owner, const Bytes& host) { return Record(owner, 2, host); }

}  // namespace dnstest
