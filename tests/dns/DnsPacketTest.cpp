// Names, queries, the message parser, the checks that tie a response to its
// question and what a response means, as tables of small messages.
#include <gtest/gtest.h>

#include <string>

#include "dns/AnswerCache.h"
#include "dns/DnsPacket.h"
#include "dns/Response.h"
#include "tests/dns/DnsTestPackets.h"

using namespace dnstest;
using dns::Verdict;

namespace {

// Lowercase hex, two digits per byte, high nibble first, so expected wire bytes can be written as
// strings: bytes 0x07, 0xAB give "07ab".
std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// n labels of length 49 joined by dots, then ".test": 50 * n + 4 characters.
std::string NameOfLength(size_t characters) {
  std::string name;
  while (name.size() + 5 < characters) name += std::string(std::min<size_t>(49, characters - 5 - name.size()), 'n') + ".";
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::string result = name + ".test";
  // Only targets under five, too short to hold ".test", come back empty.
  return result.size() == characters ? result : "";
}

TEST(DnsNames, AbsoluteFormAndItsLimits) {
  // On the wire a name takes its characters plus two bytes, since each dot becomes a length byte
  // and a leading length byte and the closing zero are added: 253 + 2 = 255.
  ASSERT_EQ(NameOfLength(253).size(), 253u);  // 255 bytes on the wire
  struct Case {
    std::string name;
    std::optional<std::string> absolute;
  } cases[] = {
      {"example.com", "example.com."},
      {"Example.COM.", "Example.COM."},
      {"_dmarc.example.com", "_dmarc.example.com."},
      {std::string(63, 'x') + ".com", std::string(63, 'x') + ".com."},
      {std::string(64, 'x') + ".com", std::nullopt},
      {NameOfLength(253), NameOfLength(253) + "."},
      {NameOfLength(253) + ".", NameOfLength(253) + "."},
      {NameOfLength(254), std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a..b", std::nullopt},
      {".a", std::nullopt},
      {"a b.com", std::nullopt},
      {"a\nb.com", std::nullopt},
      {"a\x80.com", std::nullopt},
  };
  // AbsoluteName adds a missing root dot and keeps case; it returns nullopt for a label over 63
  // characters, a name over 253 without its dot, an empty name or label, the root alone, and
  // spaces, control or 8-bit bytes.
  for (const Case& c : cases) EXPECT_EQ(dns::AbsoluteName(c.name), c.absolute) << c.name;

  // Each label is its length byte then its bytes, closed by a zero: 07 "example" 03 "com" 00; the
  // root alone is just the zero.
  EXPECT_EQ(Hex(dns::EncodeName("example.com.")), "076578616d706c6503636f6d00");
  EXPECT_EQ(Hex(dns::EncodeName(".")), "00");
  EXPECT_EQ(dns::EncodeName(NameOfLength(253) + ".").size(), 255u);

  // SameName ignores letter case but not a missing trailing dot; IsWithin matches the zone itself
  // or names below it by whole labels, so badexample.com. is outside example.com., and every name
  // is within the root.
  EXPECT_TRUE(dns::SameName("MX.Example.com.", "mx.example.COM."));
  EXPECT_FALSE(dns::SameName("mx.example.com.", "mx.example.com"));
  EXPECT_TRUE(dns::IsWithin("a.b.example.com.", "example.com."));
  EXPECT_TRUE(dns::IsWithin("example.com.", "EXAMPLE.com."));
  EXPECT_TRUE(dns::IsWithin("example.com.", "."));
  EXPECT_FALSE(dns::IsWithin("badexample.com.", "example.com."));
  EXPECT_FALSE(dns::IsWithin("com.", "example.com."));
}

TEST(DnsQuery, StandardQueryWithRecursionDesired) {
  // Flags 0x0100 set only recursion desired; one question and zero counts for the other three
  // sections follow, then the name, the type (15 for MX, 16 for TXT) and class 1.
  EXPECT_EQ(Hex(dns::BuildQuery(0x1234, "example.com.", dns::RecordType::kMX)),
            "1234" "0100" "0001" "000000000000" "076578616d706c6503636f6d00" "000f" "0001");
  EXPECT_EQ(Hex(dns::BuildQuery(0xBEEF, "a.b.", dns::RecordType::kTXT)),
            "beef" "0100" "0001" "000000000000" "01610162" "00" "0010" "0001");
}

TEST(DnsMessage, RecordsOfEveryTypeAreRead) {
  const Bytes q = Question("example.com");  // the answer section starts at 29
  // Pointer(12) compresses to the question name, which starts right after the 12-byte header; the
  // header counts match the sections checked below: seven answers, two authority records and one
  // additional.
  Bytes message = Header(7, 2, 1) + q + MX(10, Label("mx") + Pointer(12)) + A(Label("mx") + Pointer(12), 127, 0, 0, 9) +
                  Record(Pointer(12), 28, Bytes(15, 0) + Bytes{1}) + TXT(Pointer(12), {"v=spf1 ", "-all"}) +
                  CNAME(Label("www") + Pointer(12), Pointer(12)) + Record(Pointer(12), 99, {1, 2, 3}) +
                  A(Pointer(12), 127, 0, 0, 1, 0x80000000) + NS(Pointer(12), Label("ns") + Pointer(12)) +
                  SOA(Pointer(12), 600, 60) + Record(Name("odd label.example.com"), 1, {127, 0, 0, 2});
  std::optional<dns::Message> m = dns::ParseMessage(message);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, kTestId);
  EXPECT_TRUE(m->IsResponse());
  EXPECT_TRUE(m->Authoritative());
  EXPECT_EQ(m->questionName, "example.com.");
  EXPECT_EQ(m->questionType, 15);
  // The seven answers are MX, A, AAAA (type 28), TXT, CNAME, an unknown type 99 kept with its
  // number, and an A whose TTL has its top bit set.
  ASSERT_EQ(m->answers.size(), 7u);
  EXPECT_EQ(m->answers[0].preference, 10);
  EXPECT_EQ(m->answers[0].host, "mx.example.com.");
  EXPECT_EQ(m->answers[1].owner, "mx.example.com.");
  EXPECT_EQ(m->answers[1].a, (dns::Address4{127, 0, 0, 9}));
  EXPECT_EQ(m->answers[2].aaaa[15], 1);
  // The TXT record's character strings are joined with nothing between them.
  EXPECT_EQ(m->answers[3].text, "v=spf1 -all");
  EXPECT_EQ(m->answers[4].owner, "www.example.com.");
  EXPECT_EQ(m->answers[4].host, "example.com.");
  EXPECT_EQ(m->answers[5].type, 99);
  EXPECT_EQ(m->answers[6].ttl, 0u);  // a TTL with the top bit set means 0
  ASSERT_EQ(m->authority.size(), 2u);
  EXPECT_EQ(m->authority[1].negativeTtl, 60u);
  ASSERT_EQ(m->additional.size(), 1u);
  EXPECT_EQ(m->additional[0].owner, "");  // not a plain name: kept, never matched
}

// Whatever arrives, the parser reads only inside the message and calls a
// broken one unusable.
TEST(DnsMessage, MalformedMessagesAreUnusable) {
  const Bytes q = Question("example.com");
  const Bytes good = Header(1, 0, 0) + q + MX(1, Name("mx.example.com"));
  Bytes rdlengthPast = good;
  // The answer starts at 29; its owner pointer (2 bytes), type, class and TTL (8 bytes) put
  // RDLENGTH at 39, and 0x40 there claims at least 16384 bytes of data.
  rdlengthPast[29 + 2 + 8] = 0x40;  // RDLENGTH high byte of the record
  Bytes longName;
  // Five labels of 60 take 305 bytes before the closing zero, past the 255-byte limit.
  for (int i = 0; i < 5; ++i) longName = longName + Label(std::string(60, 'l'));
  // Offsets count from the message start: an MX answer at 29 has its exchange name at 43, so
  // Pointer(43) there points at itself; pointers to the same or later bytes, past the end, or with
  // the 0x40 label bits are all refused.
  struct Case {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"empty", {}},
      {"header cut short", Bytes(good.begin(), good.begin() + 11)},
      {"no question", Header(0, 0, 0, 0, 0)},
      {"two questions", Header(0, 0, 0, 0, 2) + q + q},
      {"question name without its zero byte", Header(0, 0, 0) + Label("example") + Label("com")},
      {"question type cut off", Header(0, 0, 0) + Name("example.com") + Bytes{0}},
      {"pointer to itself", Header(1, 0, 0) + q + MX(1, Pointer(29 + 14))},
      {"pointer forwards", Header(0, 0, 0) + Pointer(14) + Name("x") + U16(1) + U16(1)},
      {"pointer to a later name", Header(1, 0, 0) + q + MX(1, Label("a") + Pointer(47)) + Label("b") + Bytes{0}},
      {"pointer past the end", Header(1, 0, 0) + q + MX(1, Pointer(0x3FFF))},
      {"extended label type", Header(1, 0, 0) + q + MX(1, Bytes{0x40, 1, 'x', 0})},
      {"name over 255 bytes", Header(0, 0, 0) + longName + Bytes{0} + U16(1) + U16(1)},
      {"RDLENGTH past the message", rdlengthPast},
      {"ANCOUNT 65535 with one record", Header(65535, 0, 0) + q + MX(1, Name("mx.example.com"))},
      {"exchange name cut off", Bytes(good.begin(), good.end() - 3)},
      {"owner name cut off", Header(1, 0, 0) + q + Label("abc")},
      {"A record of five bytes", Header(1, 0, 0) + q + Record(Pointer(12), 1, {1, 2, 3, 4, 5})},
      {"AAAA record of four bytes", Header(1, 0, 0) + q + Record(Pointer(12), 28, {1, 2, 3, 4})},
      {"MX name short of its data", Header(1, 0, 0) + q + Record(Pointer(12), 15, U16(1) + Name("a") + Bytes{0})},
      {"MX without a name", Header(1, 0, 0) + q + Record(Pointer(12), 15, U16(1))},
      {"TXT string past its data", Header(1, 0, 0) + q + Record(Pointer(12), 16, {5, 'a', 'b'})},
      {"SOA short of its numbers", Header(0, 1, 0) + q + Record(Pointer(12), 6, Name("a") + Name("b") + U32(1))},
      {"A record cut off in the additional section",
       Header(0, 1, 1) + q + NS(Pointer(12), Name("ns.x")) + Name("ns.x") + U16(1) + U16(1)},
  };
  // The unchanged message parses, so each case below fails by its own change alone.
  ASSERT_TRUE(dns::ParseMessage(good));
  for (const Case& c : cases) EXPECT_FALSE(dns::ParseMessage(c.packet)) << c.what;
}

// RFC 5452: the ID, the whole question and the response bit, nothing less.
TEST(DnsResponse, TakenOnlyForTheQuestionAsked) {
  const Bytes answer = MX(1, Name("mx.example.com"));
  // Kept whole so one row can put another ID in front of the same remaining header bytes.
  const Bytes header = Header(1, 0, 0);
  struct Case {
    const char* what;
    Bytes packet;
    bool taken;
  } cases[] = {
      {"the question asked", Header(1, 0, 0) + Question("example.com") + answer, true},
      {"the name in other case", Header(1, 0, 0) + Question("EXAMPLE.Com") + answer, true},
      {"another ID", U16(kTestId + 1) + Bytes(header.begin() + 2, header.end()) + Question("example.com") + answer,
       false},
      {"a question that contains the name", Header(1, 0, 0) + Question("mail.example.com") + answer, false},
      {"a question contained in the name", Header(1, 0, 0) + Question("com") + answer, false},
      {"another type", Header(1, 0, 0) + Question("example.com", 1) + answer, false},
      {"another class", Header(1, 0, 0) + Name("example.com") + U16(15) + U16(3) + answer, false},
      {"a query, not a response", U16(kTestId) + Bytes{0x01, 0x00} + U16(1) + U16(1) + U16(0) + U16(0) +
                                      Question("example.com") + answer, false},
      {"another opcode", U16(kTestId) + Bytes{0x90, 0x00} + U16(1) + U16(1) + U16(0) + U16(0) +
                             Question("example.com") + answer, false},
  };
  for (const Case& c : cases) {
    std::optional<dns::Message> m = dns::ParseMessage(c.packet);
    ASSERT_TRUE(m) << c.what;
    // Every packet parses, so AnswersQuestion alone decides, needing the same ID, the name equal
    // apart from case, type MX, class 1, the response bit and opcode 0; the 0x90 flags byte sets
    // the response bit with opcode 2.
    EXPECT_EQ(dns::AnswersQuestion(*m, kTestId, "example.com.", dns::RecordType::kMX), c.taken) << c.what;
  }
}

TEST(DnsResponse, Verdicts) {
  const Bytes q = Question("example.com");
  const Bytes qa = Question("example.com", 1);
  // Two delegations for example.com., one server inside it and one outside, their A records and an
  // unrelated A; glue takes only the two servers' addresses.
  const Bytes referral = NS(Pointer(12), Name("ns1.example.com")) + NS(Pointer(12), Name("ns2.elsewhere.org")) +
                         A(Name("ns1.example.com"), 127, 0, 0, 8) + A(Name("ns2.elsewhere.org"), 127, 0, 0, 9) +
                         A(Name("unrelated.org"), 127, 0, 0, 66);
  struct Case {
    const char* what;
    Bytes packet;
    dns::RecordType type;
    const char* zone;
    bool tcp;
    Verdict::Kind kind;
    // Defaults let rows that end early check the kind alone.
    size_t records = 0;
    std::string name = {};
    uint32_t ttl = 0;
    std::vector<dns::Address4> glue = {};
  } cases[] = {
      {"MX records, smallest TTL", Header(2, 0, 0) + q + MX(5, Name("b.x")) + Record(Pointer(12), 15, U16(9) + Name("a.x"), 60),
       dns::RecordType::kMX, "", false, Verdict::Kind::kRecords, 2, "example.com.", 60},
      {"records for another owner are not taken", Header(1, 0, 0) + qa + A(Name("evil.org"), 127, 6, 6, 6),
       dns::RecordType::kA, "", false, Verdict::Kind::kNoData, 0, "", dns::kNoNegativeTtl},
      {"an alias followed inside the answer",
       Header(2, 0, 0) + qa + CNAME(Pointer(12), Name("real.example.org"), 300) + A(Name("real.example.org"), 127, 0, 0, 3),
       dns::RecordType::kA, "", false, Verdict::Kind::kRecords, 1, "real.example.org.", 300},
      {"an alias without its records", Header(1, 0, 0) + qa + CNAME(Pointer(12), Name("real.example.org"), 300),
       dns::RecordType::kA, "", false, Verdict::Kind::kAlias, 0, "real.example.org.", 300},
      {"NXDOMAIN with its SOA", Header(0, 1, 0, 3) + q + SOA(Name("example.com"), 900, 120), dns::RecordType::kMX, "",
       false, Verdict::Kind::kNoSuchDomain, 0, "", 120},
      {"no data with an SOA", Header(0, 1, 0) + q + SOA(Name("example.com"), 30, 120), dns::RecordType::kMX, "", false,
       Verdict::Kind::kNoData, 0, "", 30},
      {"no data from an authority naming its servers", Header(0, 1, 0) + q + NS(Pointer(12), Name("ns.x")),
       dns::RecordType::kMX, "", false, Verdict::Kind::kNoData, 0, "", dns::kNoNegativeTtl},
      {"referral with the addresses of its servers", Header(0, 2, 3, 0, 1, false) + q + referral,
       dns::RecordType::kMX, "com.", false, Verdict::Kind::kReferral, 0, "", dns::kNoNegativeTtl,
       {{127, 0, 0, 8}, {127, 0, 0, 9}}},
      {"referral to the zone the server holds", Header(0, 2, 3, 0, 1, false) + q + referral, dns::RecordType::kMX,
       "example.com.", false, Verdict::Kind::kLame},
      {"referral upwards", Header(0, 1, 0, 0, 1, false) + q + NS(Name("."), Name("a.root")), dns::RecordType::kMX,
       "com.", false, Verdict::Kind::kLame},
      {"referral elsewhere", Header(0, 1, 0, 0, 1, false) + q + NS(Name("example.org"), Name("ns.example.org")),
       dns::RecordType::kMX, "", false, Verdict::Kind::kLame},
      {"truncated over UDP", Header(1, 0, 0, 0, 1, true, true) + q + MX(1, Name("a.x")), dns::RecordType::kMX, "",
       false, Verdict::Kind::kTruncated},
      {"TC means nothing over TCP", Header(1, 0, 0, 0, 1, true, true) + q + MX(1, Name("a.x")), dns::RecordType::kMX,
       "", true, Verdict::Kind::kRecords, 1, "example.com.", 3600},
      {"SERVFAIL", Header(0, 0, 0, 2) + q, dns::RecordType::kMX, "", false, Verdict::Kind::kServerFailure},
      {"REFUSED", Header(0, 0, 0, 5) + q, dns::RecordType::kMX, "", false, Verdict::Kind::kRefused},
      {"NOTIMP", Header(0, 0, 0, 4) + q, dns::RecordType::kMX, "", false, Verdict::Kind::kRefused},
  };
  for (const Case& c : cases) {
    std::optional<dns::Message> m = dns::ParseMessage(c.packet);
    ASSERT_TRUE(m) << c.what;
    // Judge gets the name asked, its type, the zone of the server asked and whether the reply came
    // over TCP. A referral is lame when it names that same zone, a zone above it (the root from
    // com.) or one not containing the name (example.org.).
    Verdict v = dns::Judge(*m, "example.com.", c.type, c.zone, c.tcp);
    EXPECT_EQ(v.kind, c.kind) << c.what;
    // For these kinds only the kind is compared: TC counts only over UDP, RCODE 2 is a server
    // failure, and 4 and 5 both read as refused.
    if (c.kind == Verdict::Kind::kLame || c.kind == Verdict::Kind::kTruncated ||
        c.kind == Verdict::Kind::kServerFailure || c.kind == Verdict::Kind::kRefused)
      continue;
    EXPECT_EQ(v.records.size(), c.records) << c.what;
    // Records take their smallest TTL, 60 against the helper's 3600 in the first row; negative
    // answers take the smaller SOA number in these rows (900 and 120 give 120, 30 and 120 give
    // 30), and kNoNegativeTtl without an SOA.
    EXPECT_EQ(v.ttl, c.ttl) << c.what;
    if (!c.name.empty()) {
      // The name is the owner the records were taken for, or the alias target, so the followed
      // CNAME gives real.example.org.
      EXPECT_EQ(v.name, c.name) << c.what;
    }
    if (c.kind == Verdict::Kind::kReferral) {
      EXPECT_EQ(v.zone, "example.com.") << c.what;
      EXPECT_EQ(v.nameServers, (std::vector<std::string>{"ns1.example.com.", "ns2.elsewhere.org."})) << c.what;
      EXPECT_EQ(v.glue, c.glue) << c.what;
    }
  }
}

TEST(TcpFrames, WholeMessagesHoweverTheStreamIsCut) {
  Bytes first = Header(0, 0, 0) + Question("a.test");
  Bytes second = Header(0, 0, 0, 3) + Question("b.test");
  Bytes stream = dns::FrameForTcp(first) + dns::FrameForTcp(second);
  // Each message gets a two-byte big-endian length; the first is under 256 bytes, so its high byte
  // is zero.
  EXPECT_EQ(stream[0], 0);
  EXPECT_EQ(stream[1], first.size());
  // One-byte pieces split even the length prefix; 1000 delivers the whole stream at once.
  for (size_t piece : {1, 2, 3, 7, 1000}) {
    dns::TcpFrameReader reader;
    std::vector<Bytes> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(reader.Append(std::span<const uint8_t>(stream.data() + at, std::min(piece, stream.size() - at))));
      while (auto message = reader.Take()) got.push_back(*message);
    }
    EXPECT_EQ(got, (std::vector<Bytes>{first, second})) << piece;
    EXPECT_EQ(reader.Held(), 0u);
  }
  dns::TcpFrameReader endless;
  Bytes big(dns::kMaxMessage + 2, 0xFF);
  EXPECT_TRUE(endless.Append(big));
  EXPECT_TRUE(endless.Append(big));
  // Nothing is taken here, so held bytes only grow: two appends of kMaxMessage + 2 bytes each are
  // accepted and one byte more is refused.
  EXPECT_FALSE(endless.Append(Bytes{1}));
}

TEST(AnswerCache, KeepsByTimeAndWithinItsBound) {
  dns::AnswerCache cache(2);
  auto outcome = std::make_shared<const dns::Outcome>(dns::Outcome{dns::Status::kFound, "", {}});
  cache.Put("1 a.", outcome, 1000, 5000);
  // Put takes a lifetime and the current tick: kept from 5000 for 1000, the entry is found at
  // 5999, gone at 6000, and that failed Find removes it.
  EXPECT_TRUE(cache.Find("1 a.", 5999));
  EXPECT_FALSE(cache.Find("1 a.", 6000));
  EXPECT_EQ(cache.Size(), 0u);
  cache.Put("1 zero.", outcome, 0, 5000);
  // A lifetime of 0 is missed even at the tick it was stored.
  EXPECT_FALSE(cache.Find("1 zero.", 5000));
  cache.Put("1 a.", outcome, 1000, 0xFFFFFF00);  // the tick count wraps meanwhile
  // Across the wrap, 0x10 is 0x110 = 272 ticks after 0xFFFFFF00, inside the 1000 lifetime.
  EXPECT_TRUE(cache.Find("1 a.", 0x00000010));
  cache.Put("1 b.", outcome, 1000, 0xFFFFFF00);
  cache.Put("1 c.", outcome, 1000, 0xFFFFFF00);
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_FALSE(cache.Find("1 a.", 0xFFFFFF00));  // the oldest went first
  EXPECT_TRUE(cache.Find("1 c.", 0xFFFFFF00));
  // Keys are the numeric type, a space and the name in lower case, the form the other keys here
  // use with type 1.
  EXPECT_EQ(dns::QuestionKey(dns::RecordType::kMX, "Example.COM."), "15 example.com.");
}

TEST(DnsAnswer, AsText) {
  dns::TMXAddressList list;
  EXPECT_EQ(list.AsText(), "");
  list.Add("a.example.", 0, 0);
  list.Add("b.example.", 0, 0);
  list.Items(0).Address = {1, 2, 3, 4};
  // Entries join with ", ", each the host and its dotted address in brackets; an address never set
  // shows 0.0.0.0.
  EXPECT_EQ(list.AsText(), "a.example. [1.2.3.4], b.example. [0.0.0.0]");
  list.Add(std::string(300, 'h'), 0, 0);
  // A 300-character host name is cut to 255 characters.
  EXPECT_EQ(list.Items(2).HostName.size(), 255u);
}

}  // namespace
