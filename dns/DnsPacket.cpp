#include "dns/DnsPacket.h"

#include <algorithm>

namespace dns {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeNS = 2;
constexpr uint16_t kTypeMX = 15;
constexpr uint16_t kClassIN = 1;
constexpr uint8_t kPointerBits = 0x80;  // a length byte of 128 or more starts a pointer
constexpr uint16_t kPointerOffsetMask = 0x3FFF;
constexpr uint8_t kResponseCodeMask = 0x07;
constexpr size_t kRecordFixedSize = 10;  // TYPE, CLASS, TTL, RDLENGTH
constexpr size_t kPreferenceSize = 2;
constexpr int kNotDecided = -1;

std::string Lower(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return result;
}

uint16_t Read16(std::span<const uint8_t> packet, size_t offset) {
  return static_cast<uint16_t>(packet[offset] << 8 | packet[offset + 1]);
}

void Append16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

struct Header {
  uint16_t questions = 0;
  uint16_t counts[3] = {};  // answer, authority, additional
};

enum Section { kAnswer, kAuthority, kAdditional };

struct Record {
  uint16_t type = 0;
  size_t rdata = 0;
  uint16_t rdLength = 0;
};

// Skips an owner name: labels up to a zero byte, or up to and including a
// compression pointer. False when it runs past the packet.
bool SkipName(std::span<const uint8_t> packet, size_t& offset) {
  while (offset < packet.size()) {
    uint8_t length = packet[offset];
    if (length == 0) {
      offset += 1;
      return true;
    }
    if (length & kPointerBits) {
      if (offset + 2 > packet.size()) return false;
      offset += 2;
      return true;
    }
    offset += 1 + length;
  }
  return false;
}

// The records of the three sections, one after the other from offset. False
// when a record runs past the packet; visit has then seen only whole records.
template <typename Visit>
bool WalkRecords(std::span<const uint8_t> packet, size_t offset, const Header& header, Visit&& visit) {
  for (int section = kAnswer; section <= kAdditional; ++section) {
    for (uint32_t i = 0; i < header.counts[section]; ++i) {
      if (!SkipName(packet, offset)) return false;
      if (offset + kRecordFixedSize > packet.size()) return false;
      Record record{Read16(packet, offset), offset + kRecordFixedSize, Read16(packet, offset + 8)};
      if (record.rdata + record.rdLength > packet.size()) return false;
      offset = record.rdata + record.rdLength;
      visit(static_cast<Section>(section), record);
    }
  }
  return true;
}

// The checks both parsers make, in this order. Returns kNotDecided and the
// offset of the answer section when the answer may be used.
int32_t CheckQuestion(std::span<const uint8_t> packet, std::string_view name, Header& header,
                      size_t& answerStart) {
  if (packet.size() < kHeaderSize) return kNoAnswer;
  if (packet[3] & kResponseCodeMask) return kNoAnswer;
  header.questions = Read16(packet, 4);
  for (int section = kAnswer; section <= kAdditional; ++section)
    header.counts[section] = Read16(packet, 6 + 2 * section);
  if (header.questions == 0) return kNoQuestion;
  size_t end = kHeaderSize;
  while (end < packet.size() && packet[end] != 0 && end - kHeaderSize <= kMaxQuestionNameLength) ++end;
  if (end >= packet.size() || end - kHeaderSize > kMaxQuestionNameLength) return kNoAnswer;
  if (!name.empty()) {
    std::string question;
    if (!DecodeDomainName(packet, kHeaderSize, packet.size(), question)) return kNoAnswer;
    if (Lower(question).find(Lower(name)) == std::string::npos)
      return kQuestionMismatch;
  }
  answerStart = end + 1 + 4;  // zero byte, QTYPE, QCLASS
  return kNotDecided;
}

// A records of the additional section: the first address is taken, each
// later non-zero one replaces it when the chooser says so.
void ChooseAddress(const Address4& candidate, bool& have, Address4& chosen, const Chooser& choose) {
  if (!have) {
    chosen = candidate;
    have = true;
  } else if (candidate != Address4{} && choose()) {
    chosen = candidate;
  }
}

Address4 ReadAddress(std::span<const uint8_t> packet, size_t offset) {
  return {packet[offset], packet[offset + 1], packet[offset + 2], packet[offset + 3]};
}

// An A record's four bytes must lie inside the packet, even when its
// RDLENGTH claims fewer.
bool AddressInside(std::span<const uint8_t> packet, const Record& record) {
  return record.rdata + 4 <= packet.size();
}

}  // namespace

std::vector<uint8_t> EncodeDomainName(std::string_view name) {
  std::vector<uint8_t> out;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  size_t start = 0;
  while (!name.empty()) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    label = label.substr(0, kMaxLabelLength);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

std::vector<uint8_t> BuildQuery(QueryKind kind, std::string_view name, uint16_t id) {
  std::vector<uint8_t> packet;
  packet.push_back(static_cast<uint8_t>(id));
  packet.push_back(static_cast<uint8_t>(id >> 8));
  Append16(packet, 0);  // flags: standard query, no recursion
  Append16(packet, 1);  // QDCOUNT
  for (int i = 0; i < 3; ++i) Append16(packet, 0);
  std::vector<uint8_t> encoded = EncodeDomainName(name);
  packet.insert(packet.end(), encoded.begin(), encoded.end());
  Append16(packet, static_cast<uint16_t>(kind));
  Append16(packet, kClassIN);
  return packet;
}

bool DecodeDomainName(std::span<const uint8_t> packet, size_t offset, size_t firstPartLimit,
                      std::string& text) {
  text.clear();
  size_t limit = std::min(packet.size(), offset + firstPartLimit);
  int expansions = 0;
  while (true) {
    if (offset >= limit) return false;
    uint8_t length = packet[offset];
    if (length == 0) return true;
    if (length & kPointerBits) {
      if (offset + 2 > limit || ++expansions > kMaxPointerExpansions) return false;
      offset = Read16(packet, offset) & kPointerOffsetMask;
      limit = packet.size();
      continue;
    }
    if (offset + 1 + length > limit) return false;
    text.append(reinterpret_cast<const char*>(packet.data() + offset + 1), length);
    text += '.';
    offset += 1 + length;
  }
}

int32_t ParseMXAnswer(std::span<const uint8_t> packet, std::string_view name, TMXAddressList& list,
                      Address4& referral, const Chooser& choose) {
  referral = {};
  Header header;
  size_t start = 0;
  if (int32_t code = CheckQuestion(packet, name, header, start); code != kNotDecided) return code;
  list.Clear();
  bool sane = true, nameServers = false, haveReferral = false;
  std::string exchange;
  sane = WalkRecords(packet, start, header, [&](Section section, const Record& record) {
    if (!sane) return;
    if (section == kAnswer && record.type == kTypeMX) {
      if (!DecodeDomainName(packet, record.rdata + kPreferenceSize, kMaxExchangeNameBytes, exchange))
        sane = false;
      else
        list.Add(exchange, 0, 0);
    } else if (section == kAuthority && record.type == kTypeNS) {
      nameServers = true;
    } else if (section == kAdditional && record.type == kTypeA) {
      if (!AddressInside(packet, record)) sane = false;
      else ChooseAddress(ReadAddress(packet, record.rdata), haveReferral, referral, choose);
    }
  }) && sane;
  if (!sane) {
    list.Clear();
    referral = {};
    return kNoAnswer;
  }
  if (!list.Empty()) {
    referral = {};
    return kMXFound;
  }
  return nameServers ? kReferral : kNoAnswer;
}

int32_t ParseAAnswer(std::span<const uint8_t> packet, std::string_view name, Address4& address,
                     const Chooser& choose) {
  address = {};
  Header header;
  size_t start = 0;
  if (int32_t code = CheckQuestion(packet, name, header, start); code != kNotDecided) return code;
  bool sane = true, found = false, nameServers = false;
  Address4 answer{}, additional{};
  sane = WalkRecords(packet, start, header, [&](Section section, const Record& record) {
    if (section == kAuthority) {
      nameServers = nameServers || record.type == kTypeNS;
      return;
    }
    if (!sane || record.type != kTypeA) return;
    if (!AddressInside(packet, record)) {
      sane = false;
      return;
    }
    Address4 a = ReadAddress(packet, record.rdata);
    if (section == kAnswer && !found) {
      answer = a;
      found = true;
    } else if (section == kAdditional) {
      if (additional == Address4{} || (a != Address4{} && choose())) additional = a;
    }
  }) && sane;
  address = {};
  if (!sane) return kNoAnswer;
  int32_t code = kNoAnswer;
  if (found) {
    address = answer;
    code = kAFound;
  }
  if (address == Address4{}) {
    if (nameServers) code = kReferral;
    address = additional;
  }
  return code;
}

}  // namespace dns
