/*
 * Parses DNS responses into Message and Record values, and builds queries and TCP frames.
 * ParseMessage reads the header, then the single question, then the three counted sections through
 * ReadRecord. ReadRecord reads the owner with ReadName, then the fixed fields, then hands the
 * record data to ReadData by type. Offsets are checked against bytes.size() before they are read,
 * and any failure rejects the whole message. The name helpers work on the absolute text form that
 * ReadName produces and BuildQuery takes, and TcpFrameReader buffers a stream and splits it at
 * each two-byte length.
 */
#include "dns/DnsPacket.h"

#include <algorithm>

namespace dns {
namespace {

// A length byte with both top bits set starts a two-byte pointer whose low 14 bits are an offset
// from the start of the message.
constexpr uint8_t kPointerBits = 0xC0;
constexpr uint16_t kPointerOffsetMask = 0x3FFF;
constexpr size_t kRecordFixedSize = 10;  // TYPE, CLASS, TTL, RDLENGTH
constexpr size_t kQuestionFixedSize = 4;  // QTYPE, QCLASS
constexpr size_t kSoaFixedSize = 20;      // SERIAL, REFRESH, RETRY, EXPIRE, MINIMUM
constexpr uint16_t kFlagRecursionDesired = 0x0100;
constexpr uint32_t kLargestTtl = 0x7FFFFFFF;  // larger values mean 0 (RFC 2181 8)
constexpr size_t kFrameLengthSize = 2;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A byte that may stand in a plain name's label.
bool PlainNameByte(uint8_t c) { return c > 0x20 && c < 0x7F && c != '.'; }

// No bounds check here: callers make sure offset + 2 (offset + 4 for Read32) lies within bytes.
uint16_t Read16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

uint32_t Read32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(Read16(bytes, offset)) << 16 | Read16(bytes, offset + 2);
}

void Append16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// The name at offset; end is where the bytes that follow it start. A
// pointer must point below the start of the part that holds it, so every
// jump goes further back and the walk ends. False when the name is broken;
// text is "" when it is not a plain name.
bool ReadName(std::span<const uint8_t> bytes, size_t offset, size_t& end, std::string& text) {
  text.clear();
  bool plain = true, jumped = false;
  size_t position = offset, segmentStart = offset, wireLength = 0;
  for (;;) {
    if (position >= bytes.size()) return false;
    uint8_t length = bytes[position];
    if ((length & kPointerBits) == kPointerBits) {
      if (position + 1 >= bytes.size()) return false;
      size_t target = Read16(bytes, position) & kPointerOffsetMask;
      // segmentStart is where the labels being read began, so each jump lands strictly earlier. A
      // pointer at 40 to 12 is followed, but if the labels at 12 hold a pointer to 20, it is
      // rejected.
      if (target >= segmentStart) return false;
      // Only the first pointer ends the name in place; bytes reached by later jumps belong
      // elsewhere in the message.
      if (!jumped) end = position + 2;
      jumped = true;
      position = segmentStart = target;
      continue;
    }
    if (length & kPointerBits) return false;  // label types other than plain labels are not used
    wireLength += 1 + length;
    // Counted across jumps, so a chain of pointers cannot build a name longer than 255 wire bytes.
    if (wireLength > kMaxNameLength) return false;
    if (length == 0) {
      if (!jumped) end = position + 1;
      // A name with any non-plain byte yields "" even though it parsed; the bare root yields ".".
      if (!plain) text.clear();
      else if (text.empty()) text = ".";
      return true;
    }
    if (position + 1 + length > bytes.size()) return false;
    for (size_t i = position + 1; i <= position + length; ++i) {
      plain = plain && PlainNameByte(bytes[i]);
      text += static_cast<char>(bytes[i]);
    }
    text += '.';
    position += 1 + length;
  }
}

// A name that fills the record data up to its end exactly.
bool ReadNameFilling(std::span<const uint8_t> bytes, size_t offset, size_t dataEnd, std::string& text) {
  size_t end = 0;
  return ReadName(bytes, offset, end, text) && end == dataEnd;
}

bool ReadData(std::span<const uint8_t> bytes, size_t data, size_t dataEnd, Record& record) {
  // ReadRecord has already checked that dataEnd lies within bytes, so only the fit inside the data
  // is checked here.
  size_t length = dataEnd - data;
  switch (static_cast<RecordType>(record.type)) {
    case RecordType::kA:
      if (length != record.a.size()) return false;
      std::copy_n(bytes.begin() + static_cast<long>(data), record.a.size(), record.a.begin());
      return true;
    case RecordType::kAAAA:
      if (length != record.aaaa.size()) return false;
      std::copy_n(bytes.begin() + static_cast<long>(data), record.aaaa.size(), record.aaaa.begin());
      return true;
    case RecordType::kMX:
      // Two bytes of preference plus at least the one zero byte of the root name.
      if (length < 3) return false;
      record.preference = Read16(bytes, data);
      return ReadNameFilling(bytes, data + 2, dataEnd, record.host);
    case RecordType::kNS:
    case RecordType::kCNAME:
    case RecordType::kPTR:
      return ReadNameFilling(bytes, data, dataEnd, record.host);
    case RecordType::kTXT:
      // Each character-string is a length byte and that many bytes, and none may run past the
      // data. An empty TXT record gives an empty text.
      for (size_t at = data; at < dataEnd; at += 1 + bytes[at]) {
        if (at + 1 + bytes[at] > dataEnd) return false;
        record.text.append(reinterpret_cast<const char*>(bytes.data() + at + 1), bytes[at]);
      }
      return true;
    case RecordType::kSOA: {
      size_t afterPrimary = 0, afterMailbox = 0;
      std::string ignored;
      // The data must hold two names followed by exactly the 20 fixed bytes; MINIMUM is the last
      // four of them.
      if (!ReadName(bytes, data, afterPrimary, ignored) || afterPrimary > dataEnd ||
          !ReadName(bytes, afterPrimary, afterMailbox, ignored) || afterMailbox + kSoaFixedSize != dataEnd)
        return false;
      uint32_t minimum = Read32(bytes, dataEnd - 4);
      // For example, a record TTL of 3600 with a MINIMUM of 300 gives 300.
      record.negativeTtl = std::min(record.ttl, minimum > kLargestTtl ? 0 : minimum);
      return true;
    }
  }
  return true;  // other types: their data is not read
}

bool ReadRecord(std::span<const uint8_t> bytes, size_t& position, Record& record) {
  size_t end = 0;
  if (!ReadName(bytes, position, end, record.owner)) return false;
  if (end + kRecordFixedSize > bytes.size()) return false;
  record.type = Read16(bytes, end);
  record.klass = Read16(bytes, end + 2);
  record.ttl = Read32(bytes, end + 4);
  if (record.ttl > kLargestTtl) record.ttl = 0;
  size_t data = end + kRecordFixedSize;
  size_t dataEnd = data + Read16(bytes, end + 8);
  if (dataEnd > bytes.size()) return false;
  // position moves past the data before the data is read; a failed read makes ParseMessage reject
  // the whole message anyway.
  position = dataEnd;
  return ReadData(bytes, data, dataEnd, record);
}

}  // namespace

std::optional<Message> ParseMessage(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::nullopt;
  Message message;
  message.id = Read16(bytes, 0);
  message.flags = Read16(bytes, 2);
  // Only a message with exactly one question is read. QDCOUNT sits at offset 4, and the three
  // section counts follow at 6, 8 and 10.
  if (Read16(bytes, 4) != 1) return std::nullopt;
  size_t position = 0;
  if (!ReadName(bytes, kHeaderSize, position, message.questionName)) return std::nullopt;
  if (position + kQuestionFixedSize > bytes.size()) return std::nullopt;
  message.questionType = Read16(bytes, position);
  message.questionClass = Read16(bytes, position + 2);
  position += kQuestionFixedSize;
  std::vector<Record>* sections[] = {&message.answers, &message.authority, &message.additional};
  for (int s = 0; s < 3; ++s) {
    uint16_t count = Read16(bytes, 6 + 2 * s);
    for (uint16_t i = 0; i < count; ++i) {
      Record record;
      if (!ReadRecord(bytes, position, record)) return std::nullopt;
      sections[s]->push_back(std::move(record));
    }
  }
  return message;
}

// wireLength starts at 1 for the final zero and gains one per label for its length byte:
// "mx.example.com" is 1 + 3 + 8 + 4 = 16 bytes.
std::optional<std::string> AbsoluteName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  size_t wireLength = 1;
  size_t labelLength = 0;
  for (char c : name) {
    if (c == '.') {
      // A leading dot, or two dots in a row, makes an empty label.
      if (labelLength == 0) return std::nullopt;
      labelLength = 0;
      continue;
    }
    if (!PlainNameByte(static_cast<uint8_t>(c))) return std::nullopt;
    if (labelLength++ == 0) ++wireLength;
    if (++wireLength > kMaxNameLength || labelLength > kMaxLabelLength) return std::nullopt;
  }
  // Only one final dot is stripped above, so "a.." ends here with an empty last label.
  if (labelLength == 0) return std::nullopt;
  return std::string(name) + ".";
}

// Empty segments are skipped, so "." encodes as the single zero byte. "mx.example." gives 2, "mx",
// 7, "example", 0.
std::vector<uint8_t> EncodeName(std::string_view absolute) {
  std::vector<uint8_t> out;
  size_t start = 0;
  while (start < absolute.size()) {
    size_t dot = absolute.find('.', start);
    if (dot == std::string_view::npos) dot = absolute.size();
    if (dot > start) {
      out.push_back(static_cast<uint8_t>(dot - start));
      out.insert(out.end(), absolute.begin() + static_cast<long>(start), absolute.begin() + static_cast<long>(dot));
    }
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

bool IsWithin(std::string_view name, std::string_view zone) {
  if (zone == ".") return !name.empty();
  if (name.size() < zone.size() || !SameName(name.substr(name.size() - zone.size()), zone)) return false;
  return name.size() == zone.size() || name[name.size() - zone.size() - 1] == '.';
}

std::string NameKey(std::string_view absolute) {
  std::string key(absolute);
  for (char& c : key) c = LowerAscii(c);
  return key;
}

// The header holds the id, flags with only RD set, QDCOUNT 1 and zero answer, authority and
// additional counts; the question follows.
std::vector<uint8_t> BuildQuery(uint16_t id, std::string_view absolute, RecordType type) {
  std::vector<uint8_t> packet;
  Append16(packet, id);
  Append16(packet, kFlagRecursionDesired);
  Append16(packet, 1);  // QDCOUNT
  for (int i = 0; i < 3; ++i) Append16(packet, 0);
  std::vector<uint8_t> name = EncodeName(absolute);
  packet.insert(packet.end(), name.begin(), name.end());
  Append16(packet, static_cast<uint16_t>(type));
  Append16(packet, kClassIN);
  return packet;
}

std::vector<uint8_t> FrameForTcp(std::span<const uint8_t> message) {
  std::vector<uint8_t> framed;
  // Length and body are both limited to kMaxMessage so that the prefix always matches the bytes
  // that follow it.
  Append16(framed, static_cast<uint16_t>(std::min(message.size(), kMaxMessage)));
  framed.insert(framed.end(), message.begin(), message.begin() + static_cast<long>(std::min(message.size(), kMaxMessage)));
  return framed;
}

bool TcpFrameReader::Append(std::span<const uint8_t> bytes) {
  // The limit is 2 × (2 + 65535) = 131074 bytes held at once.
  if (held_.size() + bytes.size() > 2 * (kFrameLengthSize + kMaxMessage)) return false;
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  return true;
}

// Call repeatedly after each Append: one call yields at most one message and leaves any partial
// frame held. A zero-length frame yields an empty vector.
std::optional<std::vector<uint8_t>> TcpFrameReader::Take() {
  if (held_.size() < kFrameLengthSize) return std::nullopt;
  size_t length = Read16(held_, 0);
  if (held_.size() < kFrameLengthSize + length) return std::nullopt;
  std::vector<uint8_t> message(held_.begin() + kFrameLengthSize,
                               held_.begin() + static_cast<long>(kFrameLengthSize + length));
  held_.erase(held_.begin(), held_.begin() + static_cast<long>(kFrameLengthSize + length));
  return message;
}

}  // namespace dns
