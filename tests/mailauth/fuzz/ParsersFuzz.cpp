// libFuzzer target: any bytes through every reader of untrusted text in
// mail authentication: tag lists, DKIM-Signature fields and key records,
// SPF records and their macros, DMARC records, header folding and the From
// field, the canonical forms of bodies cut at awkward places, the undoing
// of dot-stuffing, Authentication-Results fields and IP addresses. A whole
// message is verified too, with the input itself as every key record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mailauth/AuthResults.h"
#include "mailauth/Canonical.h"
#include "mailauth/Dkim.h"
#include "mailauth/Dmarc.h"
#include "mailauth/Dnsbl.h"
#include "mailauth/IpAddress.h"
#include "mailauth/Spf.h"
#include "tests/fuzz/FuzzChunks.h"

namespace {

void Records(std::string_view text) {
  std::string error;
  mailauth::ParseTagList(text);
  mailauth::ParseDkimSignature(text, error);
  mailauth::ParseDkimKey(text, error);
  mailauth::ParseSpfRecord(text, error);
  mailauth::ParseSpfRecord("v=spf1 " + std::string(text), error);
  mailauth::ParseDmarcRecord(text, error);
  mailauth::IsDmarcRecord(text);
  mailauth::IpAddress::Parse(text);
  mailauth::MacroContext context;
  context.sender = "a.b-c@example.com";
  context.domain = "example.com";
  context.ip = *mailauth::IpAddress::Parse("2001:db8::1");
  context.helo = "mx.example.org";
  mailauth::ExpandMacros(text, context);
  context.explanation = true;
  mailauth::ExpandMacros(text, context);
  mailauth::ParseFromField(text);
}

void Message(const uint8_t* data, size_t size, std::string_view text) {
  std::string problem;
  mailauth::AuthorDomain(text, problem);
  for (const mailauth::HeaderField& field : mailauth::SplitHeader(text)) {
    mailauth::CanonicalHeader(field, mailauth::Canonicalization::kRelaxed);
    mailauth::CanonicalHeader(field, mailauth::Canonicalization::kSimple);
  }
  size_t removed = 0;
  mailauth::WithoutOwnAuthResults(text, "mail.example.com", removed);

  // Verified as it would arrive over SMTP, in pieces, every key record being
  // the input's own text.
  mailauth::DkimVerifier verifier(1700000000);
  for (fuzzing::Chunks chunks(data, size); !chunks.Done();) verifier.FeedWire(chunks.Next());
  verifier.Finish();
  dns::LookupResult key;
  key.status = dns::Status::kFound;
  key.texts = {std::string(text)};
  for (const std::string& name : verifier.KeyNames()) verifier.GiveKey(name, key);
  for (const mailauth::DkimOutcome& outcome : verifier.Results()) (void)outcome.reason.size();

  for (auto c : {mailauth::Canonicalization::kSimple, mailauth::Canonicalization::kRelaxed}) {
    mailauth::BodyHasher hasher(c, size / 2);
    for (fuzzing::Chunks chunks(data, size); !chunks.Done();) hasher.Feed(chunks.Next());
    hasher.Finish();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Records(text);
  Message(data, size, text);
  return 0;
}
