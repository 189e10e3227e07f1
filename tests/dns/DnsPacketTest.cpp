// Query encoding and the answer parsers, as tables of small packets.
#include <gtest/gtest.h>

#include <string>

#include "dns/DnsPacket.h"
#include "tests/dns/DnsTestPackets.h"

using namespace dnstest;

namespace {

const dns::Chooser kKeepFirst = [] { return false; };
const dns::Chooser kTakeLater = [] { return true; };

std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

TEST(DnsQuery, EncodingAndPackets) {
  struct Case {
    const char* name;
    Bytes got;
    std::string hex;
  } cases[] = {
      {"example.com", dns::EncodeDomainName("example.com"), "076578616d706c6503636f6d00"},
      {"trailing dot adds no label", dns::EncodeDomainName("example.com."), "076578616d706c6503636f6d00"},
      {"empty label ends the name early", dns::EncodeDomainName("a..b"), "0161000162" "00"},
      {"MX query, 29 bytes, ID 10 00",
       dns::BuildQuery(dns::QueryKind::kMX, "example.com", dns::kMXQueryId),
       "1000" "0000" "0001" "000000000000" "076578616d706c6503636f6d00" "000f" "0001"},
      {"A query ID written low byte first", dns::BuildQuery(dns::QueryKind::kA, "a.b", 999),
       "e703" "0000" "0001" "000000000000" "01610162" "00" "0001" "0001"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.got), c.hex) << c.name;
  EXPECT_EQ(dns::BuildQuery(dns::QueryKind::kMX, "example.com", dns::kMXQueryId).size(), 29u);

  std::string label70(70, 'x');
  Bytes encoded = dns::EncodeDomainName(label70 + ".com");
  ASSERT_EQ(encoded.size(), 1 + 63 + 1 + 3 + 1u);
  EXPECT_EQ(encoded[0], 63);
  EXPECT_EQ(encoded[64], 3);
}

// Trailing bytes after the records: n pointers from offset start, each to
// the next, the last to the question name at 12.
Bytes Chain(uint16_t start, int n) {
  Bytes chain;
  for (int i = 1; i <= n; ++i) chain = chain + Pointer(i == n ? 12 : static_cast<uint16_t>(start + 2 * i));
  return chain;
}

struct MXCase {
  const char* what;
  const char* asked;
  Bytes packet;
  int32_t code;
  std::string list;      // AsText
  std::string referral;  // dotted, for the referral rows
};

void CheckMX(const MXCase& c, const dns::Chooser& choose) {
  dns::TMXAddressList list;
  list.Add("stale.", 0, 0);
  dns::Address4 referral{};
  int32_t code = dns::ParseMXAnswer(c.packet, c.asked, list, referral, choose);
  EXPECT_EQ(code, c.code) << c.what;
  if (c.code == dns::kMXFound || c.code == dns::kReferral) {
    EXPECT_EQ(list.AsText(), c.list) << c.what;
  }
  if (c.code == dns::kReferral) {
    EXPECT_EQ(dns::DottedAddress(referral), c.referral) << c.what;
  }
  for (size_t i = 0; i < list.Count(); ++i) EXPECT_EQ(list.Items(i).Preference, 0) << c.what;
}

TEST(DnsAnswer, MXAnswers) {
  const Bytes q = Question("example.com");
  const Bytes referral = Header(0, 1, 2) + q + NS(Pointer(12), Name("ns.example.com")) +
                         A(Name("ns.example.com"), 127, 0, 0, 8) + A(Name("ns2.example.com"), 127, 0, 0, 9);
  MXCase cases[] = {
      {"server's order kept, preference not read", "example.com",
       Header(2, 0, 0) + q + MX(5, Name("b.example")) + MX(10, Name("a.example")), dns::kMXFound,
       "b.example. [0.0.0.0], a.example. [0.0.0.0]", ""},
      {"exchange is a pointer into the question", "example.com",
       Header(2, 0, 0) + q + MX(1, Pointer(12)) + MX(2, Label("mail") + Pointer(12)), dns::kMXFound,
       "example.com. [0.0.0.0], mail.example.com. [0.0.0.0]", ""},
      {"question contains the name asked", "example.com",
       Header(1, 0, 0) + Question("mail.example.com") + MX(1, Name("mx.example.com")), dns::kMXFound,
       "mx.example.com. [0.0.0.0]", ""},
      {"case does not matter", "EXAMPLE.com", Header(1, 0, 0) + Question("Example.COM") + MX(1, Name("mx.x")),
       dns::kMXFound, "mx.x. [0.0.0.0]", ""},
      {"ten nested pointers are followed", "example.com", Header(1, 0, 0) + q + MX(1, Pointer(45)) + Chain(45, 9),
       dns::kMXFound, "example.com. [0.0.0.0]", ""},
      {"question for another name", "example.com", Header(1, 0, 0) + Question("example.org") + MX(1, Name("m.x")),
       dns::kQuestionMismatch, "", ""},
      {"no question", "example.com", Header(0, 0, 0, 0, 0), dns::kNoQuestion, "", ""},
      {"error response", "example.com", Header(0, 0, 0, 3) + q, dns::kNoAnswer, "", ""},
      {"question name longer than 64 bytes", "x",
       Header(0, 0, 0) + Question(std::string(30, 'x') + "." + std::string(30, 'x') + ".abc"), dns::kNoAnswer, "", ""},
      {"no MX and no name servers", "example.com", Header(0, 0, 1) + q + A(Name("a.b"), 1, 2, 3, 4),
       dns::kNoAnswer, "", ""},
      {"referral keeps the first address", "example.com", referral, dns::kReferral, "", "127.0.0.8"},
  };
  for (const MXCase& c : cases) CheckMX(c, kKeepFirst);
  CheckMX({"referral takes the later address", "example.com", referral, dns::kReferral, "", "127.0.0.9"},
          kTakeLater);
}

TEST(DnsAnswer, AAnswers) {
  const Bytes q = Question("mx.example.com", 1);
  struct Case {
    const char* what;
    Bytes packet;
    int32_t code;
    std::string address;
  } cases[] = {
      {"first A record of the answer", Header(2, 0, 0) + q + A(Pointer(12), 127, 0, 0, 1) + A(Pointer(12), 127, 0, 0, 2),
       dns::kAFound, "127.0.0.1"},
      {"referral", Header(0, 1, 1) + q + NS(Pointer(12), Name("ns.x")) + A(Name("ns.x"), 127, 0, 0, 7),
       dns::kReferral, "127.0.0.7"},
      {"no records", Header(0, 0, 0) + q, dns::kNoAnswer, "0.0.0.0"},
      {"error response", Header(0, 0, 0, 2) + q, dns::kNoAnswer, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    dns::Address4 address{9, 9, 9, 9};
    EXPECT_EQ(dns::ParseAAnswer(c.packet, "mx.example.com", address, kKeepFirst), c.code) << c.what;
    EXPECT_EQ(dns::DottedAddress(address), c.address) << c.what;
  }
}

// Whatever arrives, the parsers read only inside the datagram and call a
// broken answer unusable.
TEST(DnsAnswer, MalformedAnswersAreUnusable) {
  const Bytes q = Question("example.com");
  const Bytes good = Header(1, 0, 0) + q + MX(1, Name("mx.example.com"));
  Bytes rdlengthPast = good;
  rdlengthPast[12 + 17 + 2 + 8] = 0x40;  // RDLENGTH high byte of the record
  struct Case {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"zero-length datagram", {}},
      {"header cut short", Bytes(good.begin(), good.begin() + 11)},
      {"question name without its zero byte", Header(0, 0, 0) + Label("example") + Label("com")},
      {"pointer to itself", Header(1, 0, 0) + q + MX(1, Pointer(29 + 14))},
      {"two pointers at each other", Header(0, 0, 0) + Pointer(14) + Pointer(12)},
      {"pointer past the end", Header(1, 0, 0) + q + MX(1, Pointer(0x3FFF))},
      {"eleven nested pointers", Header(1, 0, 0) + q + MX(1, Pointer(45)) + Chain(45, 10)},
      {"RDLENGTH past the datagram", rdlengthPast},
      {"ANCOUNT 65535 with one record", Header(65535, 0, 0) + q + MX(1, Name("mx.example.com"))},
      {"exchange name cut off", Bytes(good.begin(), good.end() - 3)},
      {"owner name cut off", Header(1, 0, 0) + q + Label("abc")},
      {"A record cut off in the additional section",
       Header(0, 1, 1) + q + NS(Pointer(12), Name("ns.x")) + Name("ns.x") + U16(1) + U16(1)},
  };
  dns::TMXAddressList goodList;
  dns::Address4 goodReferral{};
  ASSERT_EQ(dns::ParseMXAnswer(good, "example.com", goodList, goodReferral, kKeepFirst), dns::kMXFound);
  for (const Case& c : cases) {
    dns::TMXAddressList list;
    dns::Address4 address{};
    EXPECT_EQ(dns::ParseMXAnswer(c.packet, "example.com", list, address, kTakeLater), dns::kNoAnswer) << c.what;
    EXPECT_TRUE(list.Empty()) << c.what;
    EXPECT_EQ(dns::ParseAAnswer(c.packet, "example.com", address, kTakeLater), dns::kNoAnswer) << c.what;
    EXPECT_EQ(address, dns::Address4{}) << c.what;
  }
}

TEST(DnsAnswer, AsText) {
  dns::TMXAddressList list;
  EXPECT_EQ(list.AsText(), "");
  list.Add("a.example.", 0, 0);
  list.Add("b.example.", 0, 0);
  list.Items(0).Address = {1, 2, 3, 4};
  EXPECT_EQ(list.AsText(), "a.example. [1.2.3.4], b.example. [0.0.0.0]");
  list.Add(std::string(300, 'h'), 0, 0);
  EXPECT_EQ(list.Items(2).HostName.size(), 255u);
}

}  // namespace
