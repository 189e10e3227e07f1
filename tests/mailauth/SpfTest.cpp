// SPF: the results of RFC 7208 from a table of published records, the
// lookup limits, the macros, and records that are malformed.
#include <gtest/gtest.h>

#include "mailauth/Spf.h"
#include "tests/mailauth/FakeDns.h"

namespace mailauth {
namespace {

using mailauth_test::FakeDns;

SpfVerdict Check(FakeDns& dns, const std::string& ip, const std::string& sender, const std::string& helo = "mx.example.org") {
  SpfInput input;
  input.ip = *IpAddress::Parse(ip);
  input.sender = sender;
  input.helo = helo;
  input.receiver = "kest.test";
  input.now = 1700000000;
  SpfCheck check(input);
  for (int guard = 0; guard < 100; ++guard) {
    std::optional<SpfRequest> want = check.Wanted();
    if (!want) break;
    check.Give(dns.Lookup(want->kind, want->name));
  }
  EXPECT_TRUE(check.Done());
  return check.Verdict();
}

// One domain per row, each with its records; the client is 192.0.2.10.
TEST(Spf, ResultsFromATableOfRecords) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> txt;  // owner, text
    std::vector<std::pair<std::string, std::string>> a;
    std::vector<std::pair<std::string, std::string>> mx;
    SpfResult result;
    const char* mechanism;
  } rows[] = {
      {"ip4 pass", {{"d.test", "v=spf1 ip4:192.0.2.0/24 -all"}}, {}, {}, SpfResult::kPass, "ip4:192.0.2.0/24"},
      {"fail", {{"d.test", "v=spf1 ip4:198.51.100.1 -all"}}, {}, {}, SpfResult::kFail, "-all"},
      {"softfail", {{"d.test", "v=spf1 ~all"}}, {}, {}, SpfResult::kSoftFail, "~all"},
      {"neutral", {{"d.test", "v=spf1 ?all"}}, {}, {}, SpfResult::kNeutral, "?all"},
      {"no match is neutral", {{"d.test", "v=spf1 ip4:198.51.100.1"}}, {}, {}, SpfResult::kNeutral, ""},
      {"none: no record", {{"d.test", "google-site-verification=x"}}, {}, {}, SpfResult::kNone, ""},
      {"none: no such domain", {}, {}, {}, SpfResult::kNone, ""},
      {"a", {{"d.test", "v=spf1 a -all"}}, {{"d.test", "192.0.2.10"}}, {}, SpfResult::kPass, "a"},
      {"a with cidr", {{"d.test", "v=spf1 a:h.d.test/28 -all"}}, {{"h.d.test", "192.0.2.1"}}, {}, SpfResult::kPass, "a:h.d.test/28"},
      {"mx", {{"d.test", "v=spf1 mx -all"}}, {{"mx1.d.test", "192.0.2.10"}}, {{"d.test", "mx1.d.test"}}, SpfResult::kPass, "mx"},
      {"mx of another host", {{"d.test", "v=spf1 mx -all"}}, {{"mx1.d.test", "192.0.2.99"}}, {{"d.test", "mx1.d.test"}}, SpfResult::kFail, "-all"},
      {"mx never implicit", {{"d.test", "v=spf1 mx -all"}}, {{"d.test", "192.0.2.10"}}, {}, SpfResult::kFail, "-all"},
      {"include pass", {{"d.test", "v=spf1 include:i.test -all"}, {"i.test", "v=spf1 ip4:192.0.2.10 -all"}}, {}, {}, SpfResult::kPass, "include:i.test"},
      {"include fail is no match", {{"d.test", "v=spf1 include:i.test ~all"}, {"i.test", "v=spf1 -all"}}, {}, {}, SpfResult::kSoftFail, "~all"},
      {"include without record", {{"d.test", "v=spf1 include:i.test -all"}}, {}, {}, SpfResult::kPermError, ""},
      {"redirect", {{"d.test", "v=spf1 redirect=r.test"}, {"r.test", "v=spf1 ip4:192.0.2.10 -all"}}, {}, {}, SpfResult::kPass, "ip4:192.0.2.10"},
      {"redirect ignored beside all", {{"d.test", "v=spf1 ?all redirect=r.test"}, {"r.test", "v=spf1 -all"}}, {}, {}, SpfResult::kNeutral, "?all"},
      {"exists with macro", {{"d.test", "v=spf1 exists:%{ir}.%{l1r+-}._spf.%{d} -all"}}, {{"10.2.0.192.joe._spf.d.test", "127.0.0.2"}}, {}, SpfResult::kPass, "exists:%{ir}.%{l1r+-}._spf.%{d}"},
      {"syntax: unknown mechanism", {{"d.test", "v=spf1 ip4:192.0.2.10 foo -all"}}, {}, {}, SpfResult::kPermError, ""},
      {"syntax: bad ip4", {{"d.test", "v=spf1 ip4:192.0.2.300 -all"}}, {}, {}, SpfResult::kPermError, ""},
      {"syntax: bad macro", {{"d.test", "v=spf1 exists:%{z}.d.test -all"}}, {}, {}, SpfResult::kPermError, ""},
      {"two records", {{"d.test", "v=spf1 -all"}, {"d.test", "v=spf1 +all"}}, {}, {}, SpfResult::kPermError, ""},
      {"void lookups", {{"d.test", "v=spf1 a:n1.d.test a:n2.d.test a:n3.d.test -all"}}, {}, {}, SpfResult::kPermError, ""},
      {"upper case and a plus", {{"d.test", "V=SPF1 +IP4:192.0.2.10 -ALL"}}, {}, {}, SpfResult::kPass, "+IP4:192.0.2.10"},
      {"ip6 does not match an IPv4 client", {{"d.test", "v=spf1 ip6:2001:db8::/32 -all"}}, {}, {}, SpfResult::kFail, "-all"},
      {"unknown modifier ignored", {{"d.test", "v=spf1 moo=bar ip4:192.0.2.10 -all"}}, {}, {}, SpfResult::kPass, "ip4:192.0.2.10"},
  };
  for (const Row& row : rows) {
    FakeDns dns;
    for (const auto& [owner, text] : row.txt) dns.Txt(owner, text);
    for (const auto& [owner, address] : row.a) dns.A(owner, address);
    for (const auto& [owner, host] : row.mx) dns.Mx(owner, host);
    SpfVerdict v = Check(dns, "192.0.2.10", "joe@d.test");
    EXPECT_EQ(SpfResultName(v.result), std::string(SpfResultName(row.result))) << row.name << ": " << v.reason;
    EXPECT_EQ(v.mechanism, row.mechanism) << row.name;
    EXPECT_FALSE(v.reason.empty()) << row.name;
  }
}

TEST(Spf, TenDnsTermsAtMost) {
  FakeDns dns;
  // A chain of includes, each one lookup: the eleventh is refused.
  for (int i = 0; i < 12; ++i)
    dns.Txt("c" + std::to_string(i) + ".test", "v=spf1 include:c" + std::to_string(i + 1) + ".test");
  dns.Txt("d.test", "v=spf1 include:c0.test -all");
  SpfVerdict v = Check(dns, "192.0.2.10", "joe@d.test");
  EXPECT_EQ(v.result, SpfResult::kPermError);
  EXPECT_NE(v.reason.find("10 DNS lookups"), std::string::npos) << v.reason;
  EXPECT_LE(dns.asked, 12);

  // Ten are allowed.
  FakeDns ten;
  ten.Txt("d.test", "v=spf1 a:a1.d.test a:a2.d.test a:a3.d.test a:a4.d.test a:a5.d.test a:a6.d.test a:a7.d.test "
                    "a:a8.d.test a:a9.d.test a:a10.d.test -all");
  for (int i = 1; i <= 10; ++i) ten.A("a" + std::to_string(i) + ".d.test", "198.51.100." + std::to_string(i));
  EXPECT_EQ(Check(ten, "198.51.100.10", "joe@d.test").result, SpfResult::kPass);
}

TEST(Spf, DnsFailuresAreTempErrors) {
  FakeDns dns;
  dns.Fail("d.test", dns::Status::kTimedOut);
  EXPECT_EQ(Check(dns, "192.0.2.10", "joe@d.test").result, SpfResult::kTempError);
  FakeDns inner;
  inner.Txt("d.test", "v=spf1 include:i.test -all");
  inner.Fail("i.test", dns::Status::kServerFailure);
  EXPECT_EQ(Check(inner, "192.0.2.10", "joe@d.test").result, SpfResult::kTempError);
}

TEST(Spf, NullSenderChecksTheHeloName) {
  FakeDns dns;
  dns.Txt("mx.example.org", "v=spf1 ip4:192.0.2.10 -all");
  SpfVerdict v = Check(dns, "192.0.2.10", "", "mx.example.org");
  EXPECT_EQ(v.result, SpfResult::kPass);
  EXPECT_EQ(v.identity, "helo");
  EXPECT_EQ(v.sender, "postmaster@mx.example.org");
  // A HELO name that is not a domain has no record.
  EXPECT_EQ(Check(dns, "192.0.2.10", "", "[192.0.2.10]").result, SpfResult::kNone);
}

TEST(Spf, ExplanationFromExpWithItsMacros) {
  FakeDns dns;
  dns.Txt("d.test", "v=spf1 -all exp=why.%{d}");
  dns.Txt("why.d.test", "%{i} is not one of %{d}'s senders (%{c} asked %{r})");
  SpfVerdict v = Check(dns, "192.0.2.10", "joe@d.test");
  EXPECT_EQ(v.result, SpfResult::kFail);
  EXPECT_EQ(v.explanation, "192.0.2.10 is not one of d.test's senders (192.0.2.10 asked kest.test)");
  FakeDns plain;
  plain.Txt("d.test", "v=spf1 -all");
  EXPECT_EQ(Check(plain, "192.0.2.10", "joe@d.test").explanation, "d.test does not allow 192.0.2.10 to send its mail");
}

TEST(SpfMacros, ExpansionsOfRfc7208Section7) {
  MacroContext c;
  c.sender = "strong-bad@email.example.com";
  c.domain = "email.example.com";
  c.ip = *IpAddress::Parse("192.0.2.3");
  c.helo = "mx.example.org";
  struct Case {
    const char* macro;
    const char* expanded;  // "" when refused
  } cases[] = {
      {"%{s}", "strong-bad@email.example.com"},
      {"%{o}", "email.example.com"},
      {"%{d}", "email.example.com"},
      {"%{d4}", "email.example.com"},
      {"%{d3}", "email.example.com"},
      {"%{d2}", "example.com"},
      {"%{d1}", "com"},
      {"%{dr}", "com.example.email"},
      {"%{d2r}", "example.email"},
      {"%{l}", "strong-bad"},
      {"%{l-}", "strong.bad"},
      {"%{lr}", "strong-bad"},
      {"%{lr-}", "bad.strong"},
      {"%{l1r-}", "strong"},
      {"%{ir}.%{v}._spf.%{d2}", "3.2.0.192.in-addr._spf.example.com"},
      {"%{lr-}.lp._spf.%{d2}", "bad.strong.lp._spf.example.com"},
      {"%{h}", "mx.example.org"},
      {"%%%_%-", "% %20"},
      {"%{S}", "strong-bad%40email.example.com"},
      {"%{d0}", ""},
      {"%{x}", ""},
      {"%{c}", ""},  // explanations only
      {"%", ""},
      {"%{d", ""},
  };
  for (const Case& k : cases) {
    auto out = ExpandMacros(k.macro, c);
    EXPECT_EQ(out.value_or(""), k.expanded) << k.macro;
    EXPECT_EQ(out.has_value(), *k.expanded != 0) << k.macro;
  }
  c.ip = *IpAddress::Parse("2001:db8::cb01");
  EXPECT_EQ(*ExpandMacros("%{ir}.%{v}._spf.%{d2}", c),
            "1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6._spf.example.com");
}

TEST(IpAddresses, ParsedPrintedAndCompared) {
  struct Case {
    const char* text;
    const char* printed;  // "" when refused
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},       {"2001:db8::1", "2001:db8::1"}, {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"}, {"::", "::"},  {"192.0.2", ""},
      {"192.0.2.256", ""},              {"01.2.3.4", ""},               {"1::2::3", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
  };
  for (const Case& c : cases) {
    auto ip = IpAddress::Parse(c.text);
    EXPECT_EQ(ip ? ip->Text() : "", c.printed) << c.text;
  }
  EXPECT_TRUE(IpAddress::Parse("192.0.2.77")->Within(*IpAddress::Parse("192.0.2.64"), 26));
  EXPECT_FALSE(IpAddress::Parse("192.0.2.77")->Within(*IpAddress::Parse("192.0.2.64"), 29));
  EXPECT_EQ(IpAddress::Parse("192.0.2.1")->ReversedName(), "1.2.0.192");
}

}  // namespace
}  // namespace mailauth
