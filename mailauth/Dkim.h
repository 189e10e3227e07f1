// DKIM (RFC 6376, RFC 8463): the DKIM-Signature field and the key record
// read from their untrusted text, the verification of every signature of a
// message, and the signature this server puts on mail of its domains.
//
// Verification runs in steps so that its one network need, the key records,
// can be looked up by whoever owns the resolver:
//   DkimVerifier v(now);  v.Feed(...)... v.Finish();    // the message
//   for (name : v.KeyNames()) lookup TXT name, v.GiveKey(name, result);
//   v.Results();
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/Lookup.h"
#include "mailauth/Canonical.h"
#include "mailauth/Crypto.h"

namespace mailauth {

enum class DkimAlgorithm : uint8_t { kRsaSha256, kEd25519Sha256, kRsaSha1 };

struct DkimSignature {
  DkimAlgorithm algorithm = DkimAlgorithm::kRsaSha256;
  Canonicalization headerCanon = Canonicalization::kSimple;
  Canonicalization bodyCanon = Canonicalization::kSimple;
  std::string domain;    // d=, lower case
  std::string selector;  // s=
  std::string identity;  // i=, "@" + d= when absent
  std::vector<std::string> signedFields;  // h=, lower case, in order
  std::string bodyHash;   // bh=, decoded
  std::string signature;  // b=, decoded
  std::optional<uint64_t> bodyLength;  // l=
  std::optional<int64_t> timestamp;    // t=
  std::optional<int64_t> expiry;       // x=
};

// The value of a DKIM-Signature field (after its colon). nullopt with the
// reason when a required tag is missing or a tag is malformed.
std::optional<DkimSignature> ParseDkimSignature(std::string_view value, std::string& error);

struct DkimKey {
  KeyType type = KeyType::kRsa;
  std::string publicKey;  // p=, decoded; empty: the key is revoked
  bool testing = false;   // t=y
  bool strict = false;    // t=s: i= must be in d= itself, not a subdomain
};

// A key record (RFC 6376 3.6.1). nullopt with the reason when it is not one
// this verifier can use (another version, key type, hash or service).
std::optional<DkimKey> ParseDkimKey(std::string_view text, std::string& error);

// Where a signature's key is published: selector._domainkey.domain.
std::string KeyRecordName(std::string_view selector, std::string_view domain);

// The results of RFC 8601 2.7.1.
enum class DkimResult : uint8_t { kNone, kPass, kFail, kPolicy, kNeutral, kTempError, kPermError };
const char* DkimResultName(DkimResult result);

struct DkimOutcome {
  DkimResult result = DkimResult::kNone;
  std::string domain;     // d= ("" when the signature could not be read)
  std::string selector;
  std::string identity;
  std::string algorithm;  // as named in a=
  std::string reason;     // why it did not pass; "" when it did
  int keyBits = 0;
  std::string signaturePrefix;  // the first bytes of b=, base64 (header.b)
};

// Signatures looked at per message; a message carrying more gets
// "permerror" for the rest without any lookup.
inline constexpr size_t kMaxDkimSignatures = 8;

class DkimVerifier {
 public:
  // now: seconds since 1970, against which x= is checked.
  explicit DkimVerifier(int64_t now);
  ~DkimVerifier();
  DkimVerifier(const DkimVerifier&) = delete;
  DkimVerifier& operator=(const DkimVerifier&) = delete;

  // The message as SMTP carried it (dot-stuffed), or as stored.
  void FeedWire(std::string_view wire);
  void FeedPlain(std::string_view bytes);
  void Finish();

  // TXT names still to be looked up (each once); empty once all are given.
  std::vector<std::string> KeyNames() const;
  void GiveKey(const std::string& name, const dns::LookupResult& result);
  // One outcome per signature, in the order of the fields; none without a
  // signature. Final once Finish was called and every key was given.
  std::vector<DkimOutcome> Results() const;
  // The header block as received (for DMARC's From).
  const std::string& Header() const;

 private:
  struct Pending;
  void HeaderDone();

  int64_t now_;
  MessageReader reader_;
  std::vector<std::unique_ptr<Pending>> signatures_;
  bool finished_ = false;
};

// What this server signs (RFC 6376 5.4): the fields present of this list,
// each as often as it occurs, and From once more, so that no From can be
// added without breaking the signature.
inline constexpr const char* kSignedFields[] = {
    "from",       "to",           "cc",           "subject", "date", "message-id", "mime-version",
    "content-type", "content-transfer-encoding", "reply-to", "in-reply-to", "references",
};

struct SigningKey {
  std::string selector;
  const PrivateKey* key = nullptr;
};

// The DKIM-Signature fields (one per key, relaxed/relaxed, each ending
// CR LF) for a message whose header block and relaxed body hash are given.
std::string SignHeader(std::string_view header, const Sha256Digest& relaxedBodyHash, std::string_view domain,
                       const std::vector<SigningKey>& keys, int64_t now);

// The same over a whole message (header, empty line, body), for tests and
// tools.
std::string SignMessage(std::string_view message, std::string_view domain, const std::vector<SigningKey>& keys,
                        int64_t now);

// The relaxed body hash of a body given in pieces.
class BodyHasher {
 public:
  explicit BodyHasher(Canonicalization c = Canonicalization::kRelaxed, uint64_t limit = UINT64_MAX);
  void Feed(std::string_view bytes) { canon_.Feed(bytes); }
  Sha256Digest Finish();
  uint64_t Length() const { return canon_.Length(); }

 private:
  Sha256Stream hash_;
  BodyCanonicalizer canon_;
};

// The address in a From field's value (the first one; "" when none can be
// found), and how many addresses the field holds.
struct FromAddresses {
  std::vector<std::string> addresses;
};
FromAddresses ParseFromField(std::string_view value);
// The domain of the header's From: set only when there is exactly one From
// field naming exactly one address with a domain.
std::optional<std::string> AuthorDomain(std::string_view header, std::string& problem);

}  // namespace mailauth
