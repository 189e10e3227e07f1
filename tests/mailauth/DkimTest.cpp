// DKIM: the canonical forms, the tag lists and records read from untrusted
// text, and verification and signing against the RFC 8463 example keys and
// message.
#include <gtest/gtest.h>

#include <map>

#include "core/TextUtil.h"
#include "mailauth/Canonical.h"
#include "mailauth/Dkim.h"
#include "tests/mailauth/Rfc8463.h"

namespace mailauth {
namespace {

// The t= value carried by the example signatures, so a verifier built with it sees them as
// current; the failure table verifies 100 seconds later, and the signing tests stamp new
// signatures with it.
constexpr int64_t kSigned = 1528637909;

// Feeds the body in pieces that end at each offset in cuts, then feeds the rest, and collects what
// the sink receives. Cuts must rise and stay within the body: for example, cuts {3} on "abc\r\n"
// feeds "abc" and then "\r\n". Finish must come last, because output held back, such as the CRLF
// an empty simple body gets, only appears then.
std::string Body(Canonicalization c, std::string_view body, std::vector<size_t> cuts = {}) {
  std::string out;
  BodyCanonicalizer canon(c, [&](std::string_view bytes) { out.append(bytes); });
  size_t at = 0;
  for (size_t cut : cuts) {
    canon.Feed(body.substr(at, cut - at));
    at = cut;
  }
  canon.Feed(body.substr(at));
  canon.Finish();
  return out;
}

// RFC 6376 3.4.5 and the edge cases around empty lines and white space.
TEST(Canonicalization, BodiesInBothFormsWhereverTheyAreCut) {
  // Each body comes with its expected simple and relaxed forms. For example, "\r\n\r\n" becomes
  // one CRLF in simple form, because trailing empty lines collapse, and becomes nothing in relaxed
  // form. "end\r" shows that a lone CR stays as data and a CRLF is added after it.
  struct Case {
    std::string body, simple, relaxed;
  } cases[] = {
      {" C \r\nD \t E\r\n\r\n\r\n", " C \r\nD \t E\r\n", " C\r\nD E\r\n"},  // RFC 6376 3.4.5
      {"", "\r\n", ""},
      {"\r\n\r\n", "\r\n", ""},
      {"abc", "abc\r\n", "abc\r\n"},
      {"a  \t\r\n  \r\n", "a  \t\r\n  \r\n", "a\r\n"},
      {"a\r\n \r\nb", "a\r\n \r\nb\r\n", "a\r\n\r\nb\r\n"},
      {"bare\nlf\rcr\r\n", "bare\nlf\rcr\r\n", "bare\nlf\rcr\r\n"},
      {"end\r", "end\r\r\n", "end\r\r\n"},
  };
  for (const Case& c : cases) {
    // Failures print the body in base64 so that CR, LF and tabs stay readable.
    EXPECT_EQ(Body(Canonicalization::kSimple, c.body), c.simple) << core::EncodeBase64(c.body);
    EXPECT_EQ(Body(Canonicalization::kRelaxed, c.body), c.relaxed) << core::EncodeBase64(c.body);
    // Every split point from 1 to size-1 feeds the body in two pieces. The result must not depend
    // on where a CRLF, a run of blanks or a trailing empty line was cut.
    for (size_t cut = 1; cut < c.body.size(); ++cut) {
      EXPECT_EQ(Body(Canonicalization::kSimple, c.body, {cut}), c.simple) << cut;
      EXPECT_EQ(Body(Canonicalization::kRelaxed, c.body, {cut}), c.relaxed) << cut;
    }
  }
}

TEST(Canonicalization, LengthLimitCutsTheCanonicalBody) {
  std::string out;
  // The third argument caps the canonical body at 5 bytes. The relaxed form "Hello world\r\n" is
  // cut to "Hello", and Length counts those 5 canonical bytes, not the 15 that were fed.
  BodyCanonicalizer canon(Canonicalization::kRelaxed, [&](std::string_view b) { out.append(b); }, 5);
  canon.Feed("Hello   world\r\n");
  canon.Finish();
  EXPECT_EQ(out, "Hello");
  EXPECT_EQ(canon.Length(), 5u);
}

TEST(Canonicalization, HeaderFieldsSplitAndCanonical) {
  // RFC 6376 3.4.5.
  std::string header = "A: X\r\nB : Y\t\r\n\tZ  \r\n";
  // The folded continuation stays inside field B, so there are two fields, and the space before
  // B's colon is not part of the name. Relaxed form lowercases the name, drops blanks around the
  // colon, unfolds, squeezes runs to one space and strips the line end. Simple form returns the
  // bytes unchanged.
  std::vector<HeaderField> fields = SplitHeader(header);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].name, "B");
  EXPECT_EQ(CanonicalHeader(fields[0], Canonicalization::kRelaxed), "a:X\r\n");
  EXPECT_EQ(CanonicalHeader(fields[1], Canonicalization::kRelaxed), "b:Y Z\r\n");
  EXPECT_EQ(CanonicalHeader(fields[1], Canonicalization::kSimple), "B : Y\t\r\n\tZ  \r\n");
}

TEST(MessageReader, UndoesDotStuffingAndStopsAtTheEnd) {
  // The wire form is dot-stuffed and ends with a "." line. Every cut from 0 to size is tried, so
  // either feed may be empty. "..dot" must come out as ".dot", nothing after the terminator
  // ("after") may reach the body, and the header excludes the blank separator line.
  std::string wire = "Subject: x\r\n\r\n..dot\r\n.\r\nafter\r\n";
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    MessageReader reader;
    std::string body;
    reader.OnBody([&](std::string_view b) { body.append(b); });
    reader.FeedWire(std::string_view(wire).substr(0, cut));
    reader.FeedWire(std::string_view(wire).substr(cut));
    reader.Finish();
    EXPECT_EQ(reader.Header(), "Subject: x\r\n") << cut;
    EXPECT_EQ(body, ".dot\r\n") << cut;
  }
}

// Tag lists accept blanks and folding around tags and a trailing semicolon, and an empty text is a
// valid empty list. They are refused for an empty tag between ";;", a repeated name, a name
// starting with a digit, a tag with no "=", or a control byte in a value. The count is checked
// only for valid lists.
TEST(TagLists, ReadOrRefused) {
  struct Case {
    const char* text;
    bool valid;
    size_t tags;
  } cases[] = {
      {"v=1; a=rsa-sha256", true, 2},
      {"v=1; a=rsa-sha256;", true, 2},
      {" v = 1 ;\r\n a=rsa-sha256 ; ", true, 2},
      {"p=", true, 1},
      {"", true, 0},
      {"v=1;; a=b", false, 0},
      {"v=1; v=1", false, 0},
      {"1v=1", false, 0},
      {"v", false, 0},
      {"v=a\x01", false, 0},
      {"x_y1=a b c", true, 1},
  };
  for (const Case& c : cases) {
    auto tags = ParseTagList(c.text);
    EXPECT_EQ(tags.has_value(), c.valid) << c.text;
    if (tags) {
      EXPECT_EQ(tags->size(), c.tags) << c.text;
    }
  }
}

// The string good has every required tag, with from in h=. An error of "" marks a case that must
// parse; otherwise the error text must contain the fragment. The cases show that i= must lie in d=
// or a subdomain of it, an x= earlier than t= is refused, and only known q= methods pass.
TEST(DkimSignatureField, RequiredTagsAndRules) {
  std::string good = "v=1; a=rsa-sha256; d=example.com; s=sel; h=from:to; bh=AAAA; b=AAAA";
  struct Case {
    std::string text;
    const char* error;  // "" when valid
  } cases[] = {
      {good, ""},
      {"v=2; a=rsa-sha256; d=example.com; s=sel; h=from; bh=AAAA; b=AAAA", "version"},
      {"v=1; a=rsa-md5; d=example.com; s=sel; h=from; bh=AAAA; b=AAAA", "algorithm"},
      {"v=1; a=rsa-sha256; d=example.com; s=sel; h=to; bh=AAAA; b=AAAA", "From"},
      {"v=1; a=rsa-sha256; s=sel; h=from; bh=AAAA; b=AAAA", "d="},
      {"v=1; a=rsa-sha256; d=example.com; s=sel; h=from; bh=AAAA; b=!!", "base64"},
      {good + "; i=joe@other.com", "i="},
      {good + "; i=joe@mail.example.com", ""},
      {good + "; c=relaxed/bogus", "c="},
      {good + "; l=12x", "l="},
      {good + "; t=100; x=50", "expires"},
      {good + "; q=http/well-known", "query"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto s = ParseDkimSignature(c.text, error);
    EXPECT_EQ(s.has_value(), *c.error == 0) << c.text;
    if (!s) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
}

// The RFC 8463 records and a bare p= are accepted. A v= that is not first, an unknown k=, h= of
// only sha1, a service type other than email, and a missing p= are refused.
TEST(DkimKeyRecord, ReadOrRefused) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {rfc8463::kEd25519Record, true},
      {rfc8463::kRsaRecord, true},
      {"p=AAAA", true},
      {"k=dsa; p=AAAA", false},
      {"p=AAAA; v=DKIM1", false},  // v= must come first
      {"v=DKIM1; h=sha1; p=AAAA", false},
      {"v=DKIM1; s=im; p=AAAA", false},
      {"v=DKIM1", false},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ParseDkimKey(c.text, error).has_value(), c.valid) << c.text;
  }
}

// Builds a TXT answer. Passing a status other than kFound with no texts stands for a failed
// lookup.
dns::LookupResult Txt(std::vector<std::string> texts, dns::Status status = dns::Status::kFound) {
  dns::LookupResult r;
  r.kind = dns::LookupKind::kTXT;
  r.status = status;
  r.texts = std::move(texts);
  return r;
}

// Verifies a message against a zone of key records (name -> result).
std::vector<DkimOutcome> Verify(const std::string& message, const std::map<std::string, dns::LookupResult>& zone,
                                int64_t now = kSigned, size_t piece = 0) {
  // The message is fed whole when piece is 0, otherwise in slices of piece bytes. Each key name
  // asked for is answered from the zone, and a name absent from the zone gets kNoSuchDomain. The
  // test expects KeyNames to be empty once each name has had its answer.
  DkimVerifier v(now);
  if (piece == 0) {
    v.FeedPlain(message);
  } else {
    for (size_t at = 0; at < message.size(); at += piece) v.FeedPlain(std::string_view(message).substr(at, piece));
  }
  v.Finish();
  for (const std::string& name : v.KeyNames()) {
    auto found = zone.find(name);
    v.GiveKey(name, found != zone.end() ? found->second : Txt({}, dns::Status::kNoSuchDomain));
  }
  EXPECT_TRUE(v.KeyNames().empty());
  return v.Results();
}

std::map<std::string, dns::LookupResult> Rfc8463Zone() {
  return {{rfc8463::kEd25519KeyName, Txt({rfc8463::kEd25519Record})},
          {rfc8463::kRsaKeyName, Txt({rfc8463::kRsaRecord})}};
}

// Piece sizes of 1, 7 and 64 bytes cut headers, the signature fields and the body anywhere.
// results[0] is expected to be the ed25519 signature and results[1] the RSA one, with a 1024-bit
// key.
TEST(DkimVerifier, Rfc8463ExampleVerifiesWithBothAlgorithms) {
  std::string message = std::string(rfc8463::kSignatures) + rfc8463::kMessage;
  for (size_t piece : {0, 1, 7, 64}) {
    std::vector<DkimOutcome> results = Verify(message, Rfc8463Zone(), kSigned, piece);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].result, DkimResult::kPass) << results[0].reason;
    EXPECT_EQ(results[0].algorithm, "ed25519-sha256");
    EXPECT_EQ(results[1].result, DkimResult::kPass) << results[1].reason;
    EXPECT_EQ(results[1].keyBits, 1024);
    EXPECT_EQ(results[1].domain, "football.example.com");
  }
}

// Replaces the first occurrence only. The EXPECT flags a pattern that is not there; with npos,
// replace would throw std::out_of_range.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

std::string ReplacedAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. Since "t=...; x=...;" starts with the pattern
  // itself, restarting at at + to.size() keeps it from being replaced again and again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Each case gives the expected result for both signatures. The reason is checked on the ed25519
// one only, and every run verifies at kSigned + 100. Extra blanks in the Subject still pass under
// relaxed header form. The expiry case puts x= one second after t=, so it has passed by then.
TEST(DkimVerifier, FailuresEachWithItsResult) {
  std::string message = std::string(rfc8463::kSignatures) + rfc8463::kMessage;
  auto zone = Rfc8463Zone();
  struct Case {
    const char* name;
    std::string message;
    std::map<std::string, dns::LookupResult> zone;
    DkimResult ed, rsa;
    const char* reason;
  } cases[] = {
      {"tampered body", Replaced(message, "We lost", "We won"), zone, DkimResult::kFail, DkimResult::kFail, "body hash"},
      {"tampered signed field", Replaced(message, "Is dinner ready?", "Is lunch ready?"), zone, DkimResult::kFail,
       DkimResult::kFail, "did not verify"},
      {"an added From field", "From: mallory@evil.example\r\n" + message, zone, DkimResult::kFail, DkimResult::kFail,
       "did not verify"},
      {"white space only (relaxed)", Replaced(message, "Subject: Is dinner", "Subject:   Is   dinner"), zone,
       DkimResult::kPass, DkimResult::kPass, ""},
      {"missing key", message, {}, DkimResult::kPermError, DkimResult::kPermError, "no key record"},
      {"key server failure",
       message,
       {{rfc8463::kEd25519KeyName, Txt({}, dns::Status::kTimedOut)}, {rfc8463::kRsaKeyName, Txt({}, dns::Status::kServerFailure)}},
       DkimResult::kTempError, DkimResult::kTempError, "could not be looked up"},
      {"revoked key",
       message,
       {{rfc8463::kEd25519KeyName, Txt({"v=DKIM1; k=ed25519; p="})}, {rfc8463::kRsaKeyName, Txt({"v=DKIM1; p="})}},
       DkimResult::kFail, DkimResult::kFail, "revoked"},
      {"key of the other type",
       message,
       {{rfc8463::kEd25519KeyName, Txt({rfc8463::kRsaRecord})}, {rfc8463::kRsaKeyName, Txt({rfc8463::kEd25519Record})}},
       DkimResult::kPermError, DkimResult::kPermError, "type"},
      {"expired", ReplacedAll(message, "t=1528637909;", "t=1528637909; x=1528637910;"), zone, DkimResult::kFail,
       DkimResult::kFail, "expired"},
  };
  for (const Case& c : cases) {
    std::vector<DkimOutcome> results = Verify(c.message, c.zone, kSigned + 100);
    ASSERT_EQ(results.size(), 2u) << c.name;
    EXPECT_EQ(results[0].result, c.ed) << c.name << ": " << results[0].reason;
    EXPECT_EQ(results[1].result, c.rsa) << c.name << ": " << results[1].reason;
    EXPECT_NE(results[0].reason.find(c.reason), std::string::npos) << c.name << ": " << results[0].reason;
  }
}

// An rsa-sha1 signature is judged kPolicy before any key is asked for, so no lookup happens.
TEST(DkimVerifier, RsaSha1IsPolicyWithoutALookup) {
  std::string message = "DKIM-Signature: v=1; a=rsa-sha1; d=example.com; s=s; h=from; bh=AAAA; b=AAAA\r\n" +
                        std::string(rfc8463::kMessage);
  DkimVerifier v(kSigned);
  v.FeedPlain(message);
  v.Finish();
  EXPECT_TRUE(v.KeyNames().empty());
  ASSERT_EQ(v.Results().size(), 1u);
  EXPECT_EQ(v.Results()[0].result, DkimResult::kPolicy);
}

// Keys rebuilt from the RFC 8463 seed and PEM must give the published records exactly. Signing the
// example with selectors "brisbane" and "test" must verify against that zone. h= must list from a
// second time, so a From field added later breaks the signature.
TEST(DkimSigner, SignsWhatVerifiesAndSignsFromTwice) {
  std::string seed;
  ASSERT_TRUE(core::DecodeBase64(rfc8463::kEd25519Seed, seed));
  auto ed = PrivateKey::FromEd25519Seed(seed);
  auto rsa = PrivateKey::FromPem(rfc8463::kRsaPrivateKey);
  ASSERT_TRUE(ed && rsa);
  EXPECT_EQ("v=DKIM1; k=ed25519; p=" + ed->PublicKeyText(), rfc8463::kEd25519Record);
  EXPECT_EQ("v=DKIM1; k=rsa; p=" + rsa->PublicKeyText(), rfc8463::kRsaRecord);

  std::string fields = SignMessage(rfc8463::kMessage, "football.example.com",
                                   {{"brisbane", &*ed}, {"test", &*rsa}}, kSigned);
  EXPECT_NE(fields.find("h=from:to:subject:date:message-id:from;"), std::string::npos) << fields;
  // RFC 8463 A.3: the body hash of the example message, relaxed.
  EXPECT_NE(fields.find("bh=2jUSOH9NhtVGCQWNr9BrIAPreKQjO6Sn7XIkfJVOzv8="), std::string::npos);
  std::vector<DkimOutcome> results = Verify(fields + rfc8463::kMessage, Rfc8463Zone());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].result, DkimResult::kPass) << results[0].reason;
  EXPECT_EQ(results[1].result, DkimResult::kPass) << results[1].reason;

  // New keys of the kinds this server makes sign as well.
  auto made = PrivateKey::Generate(KeyType::kRsa);
  // A generated RSA key has 2048 bits, and a PEM round trip keeps its public key.
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Bits(), 2048);
  auto again = PrivateKey::FromPem(made->Pem());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PublicKeyText(), made->PublicKeyText());
}

// A domain is given only for one From field holding one mailbox, and it is lowercased. Comments
// and quoted strings holding "@", "," or "<>" are skipped. Two mailboxes, two From fields, no
// From, no address, or a bare LF inside are refused, and problem is printed on failure.
TEST(FromField, AuthorDomainOrWhyNot) {
  struct Case {
    const char* header;
    const char* domain;  // "" when refused
  } cases[] = {
      {"From: Joe <joe@Example.COM>\r\n", "example.com"},
      {"From: joe@example.com (Joe, \"x\" <y@z>)\r\n", "example.com"},
      {"From: \"Doe, <Joe>\" <joe@example.com>\r\n", "example.com"},
      {"From: a@x.example, b@y.example\r\n", ""},
      {"From: a@x.example\r\nFrom: b@y.example\r\n", ""},
      {"To: a@x.example\r\n", ""},
      {"From: undisclosed\r\n", ""},
      {"From: <a@evil.example\n250 x>\r\n", ""},  // a bare LF inside: never a domain
  };
  for (const Case& c : cases) {
    std::string problem;
    auto domain = AuthorDomain(c.header, problem);
    EXPECT_EQ(domain.value_or(""), c.domain) << c.header << problem;
  }
}

}  // namespace
}  // namespace mailauth
