// DMARC and what it stands on: the public suffix list, records read from
// untrusted text, alignment, policies with sp= and pct=, and the whole
// check of a message (SPF, DKIM, DMARC) as its lookups are answered; the
// Authentication-Results field it gives; block list answers; the keys
// beside the store and the signing of queued mail in wire form.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "mailauth/AuthResults.h"
#include "mailauth/DkimKeys.h"
#include "mailauth/Dmarc.h"
#include "mailauth/Dnsbl.h"
#include "mailauth/MessageCheck.h"
#include "mailauth/PublicSuffix.h"
#include "tests/mailauth/FakeDns.h"

namespace mailauth {
namespace {

using mailauth_test::FakeDns;

TEST(PublicSuffixes, OrganizationalDomainsByTheListsRules) {
  PublicSuffixList list;
  list.Load("// comment\ncom\nuk\nco.uk\n*.ck\n!www.ck\n// ===BEGIN PRIVATE DOMAINS===\nblogspot.com\n");
  struct Case {
    const char* name;
    const char* organizational;
  } cases[] = {
      {"mail.example.com", "example.com"}, {"example.com", "example.com"},   {"com", "com"},
      {"a.b.example.co.uk", "example.co.uk"}, {"example.co.uk", "example.co.uk"}, {"co.uk", "co.uk"},
      {"x.y.ck", "x.y.ck"},                {"a.x.y.ck", "x.y.ck"},           {"www.ck", "www.ck"},
      {"a.www.ck", "www.ck"},              {"me.blogspot.com", "me.blogspot.com"},
      {"a.b.unlisted", "b.unlisted"},      // the default rule "*"
  };
  for (const Case& c : cases) EXPECT_EQ(list.OrganizationalDomain(c.name), c.organizational) << c.name;
  // With nothing loaded, the same name gives co.uk, not the list's example.co.uk.
  PublicSuffixList empty;  // the fallback: the last two labels
  EXPECT_EQ(empty.OrganizationalDomain("a.b.example.co.uk"), "co.uk");
}

// A missing file returns text naming the last-two-labels fallback. With no argument, the system
// list is loaded and "" means success. After that, PublicSuffixes() answers from the loaded list.
TEST(PublicSuffixes, DebiansListIsReadAndAMissingFileSaysSo) {
  EXPECT_NE(LoadPublicSuffixes("/nonexistent/list.dat").find("last two labels"), std::string::npos);
  ASSERT_EQ(LoadPublicSuffixes(), "") << "Debian's publicsuffix package is needed (scripts/deps.sh)";
  EXPECT_EQ(PublicSuffixes().OrganizationalDomain("mail.example.co.uk"), "example.co.uk");
  EXPECT_EQ(PublicSuffixes().OrganizationalDomain("news.example.com"), "example.com");
}

// A record is valid only with v=DMARC1 first and a p= of none, quarantine or reject. A missing or
// unknown p=, pct above 100, a bad adkim value, or an SPF record are refused.
TEST(DmarcRecords, ReadOrRefused) {
  struct Case {
    const char* text;
    bool valid;
    DmarcPolicy policy;
  } cases[] = {
      {"v=DMARC1; p=reject", true, DmarcPolicy::kReject},
      {"v=DMARC1;p=quarantine;pct=20;sp=none;adkim=s;aspf=r", true, DmarcPolicy::kQuarantine},
      {"v=DMARC1; p=none; rua=mailto:a@b.example", true, DmarcPolicy::kNone},
      {"v=DMARC1", false, DmarcPolicy::kNone},
      {"v=DMARC1; p=bounce", false, DmarcPolicy::kNone},
      {"p=reject; v=DMARC1", false, DmarcPolicy::kNone},
      {"v=DMARC1; p=reject; pct=101", false, DmarcPolicy::kNone},
      {"v=DMARC1; p=reject; adkim=x", false, DmarcPolicy::kNone},
      {"v=spf1 -all", false, DmarcPolicy::kNone},
  };
  for (const Case& c : cases) {
    std::string error;
    auto record = ParseDmarcRecord(c.text, error);
    EXPECT_EQ(record.has_value(), c.valid) << c.text;
    if (record) {
      EXPECT_EQ(record->policy, c.policy) << c.text;
    }
  }
}

// The whole check of one message from 192.0.2.10 against a zone.
CheckVerdict CheckMessage(FakeDns& dns, const std::string& sender, const std::string& message, int sample = 0) {
  // Every check comes from the same address, HELO, receiver and time; sample picks where the
  // message falls against pct=. Each round answers all pending lookups from the fake zone. Answers
  // can lead to further requests, so rounds repeat until none are left, with 50 as the bound. Done
  // must then hold.
  CheckInput input;
  input.ip = *IpAddress::Parse("192.0.2.10");
  input.helo = "mx.sender.example";
  input.sender = sender;
  input.receiver = "mx.here.example";
  input.now = 1700000000;
  input.sample = sample;
  MessageCheck check(input);
  check.FeedPlain(message);
  check.FinishMessage();
  for (int guard = 0; guard < 50; ++guard) {
    std::vector<CheckRequest> requests = check.TakeRequests();
    if (requests.empty()) break;
    for (const CheckRequest& r : requests) check.Give(r, dns.Lookup(r.kind, r.name));
  }
  EXPECT_TRUE(check.Done());
  return check.Verdict();
}

// Signs a three-line message from the given author with selector "sel" for the given domain, and
// puts the fields in front.
std::string Signed(const std::string& domain, const PrivateKey& key, const std::string& from) {
  std::string message = "From: " + from + "\r\nSubject: s\r\n\r\nbody\r\n";
  return SignMessage(message, domain, {{"sel", &key}}, 1700000000) + message;
}

TEST(Dmarc, AlignmentAndPoliciesFromATable) {
  // The system list must load, or the organizational domains the rows rely on come from the
  // fallback.
  ASSERT_EQ(LoadPublicSuffixes(), "");
  auto key = PrivateKey::Generate(KeyType::kEd25519);
  std::string record = "v=DKIM1; k=ed25519; p=" + key->PublicKeyText();
  struct Row {
    const char* name;
    std::string sender;
    std::string message;
    std::vector<std::pair<std::string, std::string>> txt;
    DmarcResult result;
    DmarcPolicy disposition;
    int sample = 0;
  } rows[] = {
      {"aligned by SPF", "a@example.com", "From: a@example.com\r\n\r\nx\r\n",
       {{"example.com", "v=spf1 ip4:192.0.2.10 -all"}, {"_dmarc.example.com", "v=DMARC1; p=reject"}},
       DmarcResult::kPass, DmarcPolicy::kNone},
      {"aligned by DKIM", "a@elsewhere.net", Signed("example.com", *key, "a@example.com"),
       {{"sel._domainkey.example.com", record}, {"_dmarc.example.com", "v=DMARC1; p=reject"}},
       DmarcResult::kPass, DmarcPolicy::kNone},
      {"relaxed: SPF of the parent", "b@example.com", "From: a@news.example.com\r\n\r\nx\r\n",
       {{"example.com", "v=spf1 ip4:192.0.2.10 -all"}, {"_dmarc.example.com", "v=DMARC1; p=reject"}},
       DmarcResult::kPass, DmarcPolicy::kNone},
      {"strict: SPF of the parent", "b@example.com", "From: a@news.example.com\r\n\r\nx\r\n",
       {{"example.com", "v=spf1 ip4:192.0.2.10 -all"}, {"_dmarc.example.com", "v=DMARC1; p=reject; aspf=s"}},
       DmarcResult::kFail, DmarcPolicy::kReject},
      {"strict: DKIM of a subdomain", "x@other.net", Signed("mail.example.com", *key, "a@example.com"),
       {{"sel._domainkey.mail.example.com", record}, {"_dmarc.example.com", "v=DMARC1; p=reject; adkim=s"}},
       DmarcResult::kFail, DmarcPolicy::kReject},
      {"sp= for a subdomain", "x@other.net", "From: a@news.example.com\r\n\r\nx\r\n",
       {{"_dmarc.example.com", "v=DMARC1; p=reject; sp=quarantine"}}, DmarcResult::kFail, DmarcPolicy::kQuarantine},
      {"the subdomain's own record wins", "x@other.net", "From: a@news.example.com\r\n\r\nx\r\n",
       {{"_dmarc.news.example.com", "v=DMARC1; p=none"}, {"_dmarc.example.com", "v=DMARC1; p=reject"}},
       DmarcResult::kFail, DmarcPolicy::kNone},
      {"pct= outside the sample: one step milder", "x@other.net", "From: a@example.com\r\n\r\nx\r\n",
       {{"_dmarc.example.com", "v=DMARC1; p=reject; pct=10"}}, DmarcResult::kFail, DmarcPolicy::kQuarantine, 50},
      {"pct= inside the sample", "x@other.net", "From: a@example.com\r\n\r\nx\r\n",
       {{"_dmarc.example.com", "v=DMARC1; p=reject; pct=10"}}, DmarcResult::kFail, DmarcPolicy::kReject, 5},
      {"no record", "x@other.net", "From: a@example.com\r\n\r\nx\r\n", {}, DmarcResult::kNone, DmarcPolicy::kNone},
      {"two From fields", "x@other.net", "From: a@example.com\r\nFrom: b@example.org\r\n\r\nx\r\n",
       {{"_dmarc.example.com", "v=DMARC1; p=reject"}}, DmarcResult::kPermError, DmarcPolicy::kNone},
  };
  for (const Row& row : rows) {
    FakeDns dns;
    for (const auto& [owner, text] : row.txt) dns.Txt(owner, text);
    CheckVerdict v = CheckMessage(dns, row.sender, row.message, row.sample);
    // Result names are compared as strings so that a mismatch prints readable names and the
    // reason.
    EXPECT_EQ(DmarcResultName(v.dmarc.result), std::string(DmarcResultName(row.result))) << row.name << ": " << v.dmarc.reason;
    EXPECT_EQ(v.dmarc.disposition, row.disposition) << row.name;
  }
}

// A timed-out DMARC lookup gives kTempError and never a disposition.
TEST(Dmarc, ADnsFailureIsATempErrorWithoutDisposition) {
  FakeDns dns;
  dns.Fail("_dmarc.example.com", dns::Status::kTimedOut);
  CheckVerdict v = CheckMessage(dns, "x@other.net", "From: a@example.com\r\n\r\nx\r\n");
  EXPECT_EQ(v.dmarc.result, DmarcResult::kTempError);
  EXPECT_EQ(v.dmarc.disposition, DmarcPolicy::kNone);
}

TEST(AuthenticationResults, FieldOfAVerdictAndRemovalOfOurOwn) {
  // SPF fails through -all, and exp= points to an explanation containing parentheses and a
  // backslash. The field escapes both inside its comment and folds each method onto a tab-indented
  // line. With no signature, dkim is none.
  FakeDns dns;
  dns.Txt("example.com", "v=spf1 -all exp=e.example.com");
  dns.Txt("e.example.com", "no (really) \\ no");
  dns.Txt("_dmarc.example.com", "v=DMARC1; p=quarantine");
  CheckVerdict v = CheckMessage(dns, "a@example.com", "From: a@example.com\r\n\r\nx\r\n");
  std::string field = AuthenticationResults("mx.here.example", v);
  EXPECT_EQ(field,
            "Authentication-Results: mx.here.example;\r\n"
            "\tspf=fail (no \\(really\\) \\\\ no) smtp.mailfrom=a@example.com;\r\n"
            "\tdkim=none;\r\n"
            "\tdmarc=fail (p=quarantine dis=QUARANTINE; neither an aligned SPF pass nor an aligned DKIM pass for "
            "example.com) header.from=example.com\r\n");

  // Fields whose authserv-id equals ours are removed, case-insensitively and even after a leading
  // comment. A longer name that only starts with ours is kept, and so is one whose comment never
  // closes, so its id cannot be read. removed counts 2.
  std::string header = "Authentication-Results: MX.here.example; dkim=pass\r\n"
                       "Authentication-Results: (c) mx.here.example;\r\n spf=pass\r\n"
                       "Authentication-Results: mx.here.example.evil; spf=pass\r\n"
                       "Authentication-Results: (a comment left open mx.here.example; dkim=pass\r\n"
                       "Subject: s\r\n";
  size_t removed = 0;
  EXPECT_EQ(WithoutOwnAuthResults(header, "mx.here.example", removed),
            "Authentication-Results: mx.here.example.evil; spf=pass\r\n"
            "Authentication-Results: (a comment left open mx.here.example; dkim=pass\r\nSubject: s\r\n");
  EXPECT_EQ(removed, 2u);
}

TEST(BlockLists, AnswersTakenAsTheListsMeanThem) {
  // Query names reverse the octets under the list's zone.
  EXPECT_EQ(DnsblQueryName(*IpAddress::Parse("192.0.2.10"), "bl.example"), "10.2.0.192.bl.example");
  struct Case {
    dns::Status status;
    std::vector<std::array<uint8_t, 4>> addresses;
    DnsblAnswer answer;
  } cases[] = {
      {dns::Status::kFound, {{127, 0, 0, 2}}, DnsblAnswer::kListed},
      {dns::Status::kFound, {{127, 0, 0, 11}, {127, 255, 255, 254}}, DnsblAnswer::kListed},
      {dns::Status::kFound, {{127, 255, 255, 254}}, DnsblAnswer::kRefused},
      {dns::Status::kFound, {{127, 255, 255, 255}}, DnsblAnswer::kRefused},
      {dns::Status::kFound, {{127, 0, 0, 1}}, DnsblAnswer::kNotListed},
      {dns::Status::kFound, {{192, 0, 2, 1}}, DnsblAnswer::kNotListed},  // not a list's answer
      {dns::Status::kNoSuchDomain, {}, DnsblAnswer::kNotListed},
      {dns::Status::kTimedOut, {}, DnsblAnswer::kFailed},
  };
  for (const Case& c : cases) {
    dns::LookupResult r;
    r.status = c.status;
    r.addresses = c.addresses;
    EXPECT_EQ(JudgeDnsblAnswer(r), c.answer);
  }
}

// A directory per process id, removed before and after each test so that keys never carry over.
class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kest-dkim-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Includes the setuid, setgid and sticky bits. A failed stat leaves st zeroed, so the mode reads
// 0.
unsigned Mode(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(KeyStoreTest, KeysMadePrivateRotatedAndSwitchedOff) {
  // The key directory sits beside the store's MailBox directory, as DKIM.
  EXPECT_EQ(DkimKeyDirectory("/srv/kest/MailBox/"), "/srv/kest/DKIM/");
  DkimKeyStore keys(dir_.string());
  std::string error;
  bool made = false;
  // The first call makes an RSA and an ed25519 key, in that order, and sets made; a second call at
  // the same time makes none. Selectors come from the time with r or e at the end, and a rotation
  // at the same time adds "2". The directory must be 0700 and each key file 0600.
  ASSERT_TRUE(keys.EnsureKeys("example.com", 1797000000, error, made)) << error;
  EXPECT_TRUE(made);
  std::vector<PublishedKey> first = keys.ActiveKeys("example.com");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].selector, "k20261211r");
  EXPECT_EQ(first[1].selector, "k20261211e");
  EXPECT_EQ(Mode(dir_), 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "example.com")) EXPECT_EQ(Mode(entry.path()), 0600u);
  ASSERT_TRUE(keys.EnsureKeys("example.com", 1797000000, error, made));
  EXPECT_FALSE(made);
  ASSERT_TRUE(keys.Rotate("example.com", 1797000000, error));
  std::vector<PublishedKey> second = keys.ActiveKeys("example.com");
  EXPECT_EQ(second[0].selector, "k20261211r2");
  EXPECT_NE(second[0].publicKey, first[0].publicKey);
  EXPECT_EQ(keys.SigningKeys("example.com").keys.size(), 2u);
  // Switching signing off empties SigningKeys, and switching it back on restores both keys.
  ASSERT_TRUE(keys.SetSigning("example.com", false, error));
  EXPECT_TRUE(keys.SigningKeys("example.com").keys.empty());
  ASSERT_TRUE(keys.SetSigning("example.com", true, error));
  EXPECT_EQ(keys.SigningKeys("example.com").keys.size(), 2u);
  // Names with path parts, such as "../evil" or "Example.com/x", are refused.
  EXPECT_FALSE(keys.Rotate("../evil", 1797000000, error));
  EXPECT_FALSE(keys.Rotate("Example.com/x", 1797000000, error));
}

TEST_F(KeyStoreTest, QueuedWireMessagesOfHostedDomainsAreSignedAsTheyWillArrive) {
  DkimKeyStore keys(dir_.string());
  std::string error;
  // Rotate is enough to create keys where none exist.
  ASSERT_TRUE(keys.Rotate("example.com", 1797000000, error)) << error;
  // As the SMTP server stores it: dot-stuffed, with the final "." line.
  std::string wire = "From: Joe <joe@example.com>\r\nSubject: hi\r\n\r\n..dotted\r\nbody\r\n.\r\n";
  auto hosted = [](const std::string& domain) { return domain == "example.com"; };
  auto sign = [&](const std::function<bool(const std::string&)>& signedHere) {
    // Fed in 3-byte slices of the dot-stuffed wire form, so the signer sees cuts inside "..dotted"
    // and the final ".". The verifier below gets the unstuffed message and must pass both
    // signatures with the published records.
    WireSigner signer(signedHere, keys, 1797000000);
    for (size_t at = 0; at < wire.size(); at += 3) signer.Feed(std::string_view(wire).substr(at, 3));
    return signer.Finish();
  };
  std::string fields = sign(hosted);
  ASSERT_NE(fields.find("d=example.com"), std::string::npos);

  FakeDns dns;
  for (const PublishedKey& key : keys.ActiveKeys("example.com"))
    dns.Txt(KeyRecordName(key.selector, "example.com"), KeyRecordText(key));
  DkimVerifier v(1797000000);
  v.FeedPlain(fields + "From: Joe <joe@example.com>\r\nSubject: hi\r\n\r\n.dotted\r\nbody\r\n");
  v.Finish();
  for (const std::string& name : v.KeyNames()) v.GiveKey(name, dns.Lookup(dns::LookupKind::kTXT, name));
  ASSERT_EQ(v.Results().size(), 2u);
  for (const DkimOutcome& o : v.Results()) EXPECT_EQ(o.result, DkimResult::kPass) << o.reason;

  // Another author's mail, and a domain without keys, stay unsigned.
  wire = "From: x@elsewhere.net\r\n\r\nbody\r\n.\r\n";
  // The author domain elsewhere.net is not hosted, and even a predicate accepting every domain
  // yields nothing, because no keys exist for it.
  EXPECT_EQ(sign(hosted), "");
  EXPECT_EQ(sign([](const std::string&) { return true; }), "");
}

}  // namespace
}  // namespace mailauth
