/*
 * Verifies the DKIM signatures of a message and signs outgoing mail. DkimVerifier reads the
 * message through its reader. At the end of the header it parses each DKIM-Signature field into a
 * Pending entry, which either gets a result at once or gets a body hasher and a key name. Finish
 * checks the body hashes. The caller then looks up each name from KeyNames and hands the answer to
 * GiveKey, which checks the key and the header signature. SignHeader and SignMessage build
 * relaxed/relaxed signature fields over the same HeaderDigest, and AuthorDomain reduces the one
 * From field to a lower-case domain.
 */
#include "mailauth/Dkim.h"

#include <algorithm>
#include <charconv>

#include "core/TextUtil.h"
#include "dns/DnsPacket.h"

namespace mailauth {
namespace {

constexpr char kSignatureField[] = "dkim-signature";
// Caps a decimal tag value at twenty digits before from_chars runs.
constexpr size_t kMaxNumberDigits = 20;
constexpr size_t kFoldWidth = 72;
// Number of base64 characters of b= kept in the outcome's signaturePrefix.
constexpr size_t kSignaturePrefixLength = 8;

struct AlgorithmName {
  const char* name;
  DkimAlgorithm algorithm;
};
// Looked up case-insensitively by name when parsing a=, and by value when naming an algorithm
// back; every DkimAlgorithm enumerator has one entry.
constexpr AlgorithmName kAlgorithms[] = {
    {"rsa-sha256", DkimAlgorithm::kRsaSha256},
    {"ed25519-sha256", DkimAlgorithm::kEd25519Sha256},
    {"rsa-sha1", DkimAlgorithm::kRsaSha1},
};

const char* AlgorithmText(DkimAlgorithm algorithm) {
  for (const AlgorithmName& a : kAlgorithms)
    if (a.algorithm == algorithm) return a.name;
  // Reached only for a value outside the three enumerators.
  return "";
}

std::optional<Canonicalization> CanonicalizationNamed(std::string_view name) {
  // Matching is case-sensitive, so "Relaxed" is rejected and makes c= an error.
  if (name == "simple") return Canonicalization::kSimple;
  if (name == "relaxed") return Canonicalization::kRelaxed;
  return std::nullopt;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Empty pieces are kept: "from::to" gives "from", "", "to", and an empty input gives one empty
// piece, which lets callers reject empty names.
std::vector<std::string> SplitTrimmed(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t end = text.find(separator, at);
    parts.emplace_back(Trim(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return parts;
}

template <class Number>
bool ParseDecimal(std::string_view text, Number& value) {
  // Only plain digits pass, so a sign or space fails; an over-large value such as
  // 9223372036854775808 for int64_t fails in from_chars with out_of_range.
  if (text.empty() || text.size() > kMaxNumberDigits) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The domain part of i= lies in d=: the same, or below it.
bool IdentityWithin(std::string_view identity, std::string_view domain) {
  size_t at = identity.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string host = core::LowerCase(identity.substr(at + 1));
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

bool SameIdentityDomain(std::string_view identity, std::string_view domain) {
  size_t at = identity.rfind('@');
  // Exact match only, used when the key carries t=s.
  return at != std::string_view::npos && core::LowerCase(identity.substr(at + 1)) == domain;
}

// The field with the value of its b= tag removed (RFC 6376 3.7): what the
// signature itself covers of its own field, without the final CR LF.
std::string WithoutSignatureValue(std::string_view raw) {
  if (raw.ends_with("\r\n")) raw.remove_suffix(2);
  size_t colon = raw.find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, colon + 1));
  size_t at = colon + 1;
  for (;;) {
    size_t end = raw.find(';', at);
    std::string_view tag = raw.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    size_t equals = tag.find('=');
    // Only a tag whose trimmed name is exactly "b" is emptied; bh= keeps its value. The spacing
    // before '=' stays as it was received, so the text matches what the signer hashed.
    if (equals != std::string_view::npos && Trim(tag.substr(0, equals)) == "b")
      out.append(tag.substr(0, equals + 1));
    else
      out.append(tag);
    if (end == std::string_view::npos) break;
    out += ';';
    at = end + 1;
  }
  return out;
}

std::string WithoutFinalCrLf(std::string text) {
  if (text.ends_with("\r\n")) text.resize(text.size() - 2);
  return text;
}

// The digest of the signed fields (each picked from the bottom up, RFC 6376
// 5.4.2; a name with no field left adds nothing) and of the signature's own
// field without its b= value.
Sha256Digest HeaderDigest(const std::vector<HeaderField>& fields, const std::vector<std::string>& names,
                          Canonicalization c, std::string_view signatureField) {
  Sha256Stream hash;
  // Marks fields already consumed, so a name listed twice takes the next field up each time.
  std::vector<bool> used(fields.size(), false);
  for (const std::string& name : names) {
    // The `i-- > 0` form walks from the last field to the first without unsigned wrap-around.
    for (size_t i = fields.size(); i-- > 0;) {
      if (used[i] || !core::EqualsNoCase(fields[i].name, name)) continue;
      used[i] = true;
      hash.Update(CanonicalHeader(fields[i], c));
      break;
    }
  }
  // The signature field is hashed last, under the canonical name, and without its final CR LF. The
  // signer and the verifier both pass text whose b= value is empty.
  HeaderField own{"DKIM-Signature", signatureField};
  hash.Update(WithoutFinalCrLf(CanonicalHeader(own, c)));
  return hash.Final();
}

// Example: 150 base64 characters with firstLineRoom 70 give lines of 70, 72 and 8, joined by CR LF
// TAB, with nothing after the last piece.
std::string Folded(std::string_view text, size_t firstLineRoom) {
  std::string out;
  size_t room = firstLineRoom;
  while (!text.empty()) {
    size_t take = std::min(room, text.size());
    out.append(text.substr(0, take));
    text.remove_prefix(take);
    if (!text.empty()) out += "\r\n\t";
    room = kFoldWidth;
  }
  return out;
}

}  // namespace

const char* DkimResultName(DkimResult result) {
  switch (result) {
    case DkimResult::kNone: return "none";
    case DkimResult::kPass: return "pass";
    case DkimResult::kFail: return "fail";
    case DkimResult::kPolicy: return "policy";
    case DkimResult::kNeutral: return "neutral";
    case DkimResult::kTempError: return "temperror";
    case DkimResult::kPermError: return "permerror";
  }
  // Fallback for a value outside the enum, which the switch does not cover.
  return "none";
}

std::optional<DkimSignature> ParseDkimSignature(std::string_view value, std::string& error) {
  std::optional<std::vector<Tag>> tags = ParseTagList(value);
  if (!tags) {
    error = "the signature's tag list is malformed";
    return std::nullopt;
  }
  DkimSignature s;
  // Records the missing tag's name in error and returns null; callers return at once so the first
  // missing tag is the one reported.
  auto required = [&](const char* name) -> const Tag* {
    const Tag* tag = FindTag(*tags, name);
    if (!tag) error = std::string("the signature has no ") + name + "= tag";
    return tag;
  };
  const Tag* v = required("v");
  if (!v) return std::nullopt;
  if (v->value != "1") {
    error = "the signature's version is not 1";
    return std::nullopt;
  }
  const Tag* a = required("a");
  if (!a) return std::nullopt;
  auto algorithm = std::find_if(std::begin(kAlgorithms), std::end(kAlgorithms),
                                [&](const AlgorithmName& n) { return core::EqualsNoCase(a->value, n.name); });
  if (algorithm == std::end(kAlgorithms)) {
    error = "the signature's algorithm is unknown";
    return std::nullopt;
  }
  s.algorithm = algorithm->algorithm;
  const Tag* b = required("b");
  // Later tags are only looked up once earlier ones are found, so error names the first missing
  // one.
  const Tag* bh = b ? required("bh") : nullptr;
  if (!b || !bh) return std::nullopt;
  std::optional<std::string> signature = DecodeFoldedBase64(b->value);
  std::optional<std::string> bodyHash = DecodeFoldedBase64(bh->value);
  // An empty b= is refused here, while an empty bh= decodes to an empty hash that no body digest
  // will match.
  if (!signature || signature->empty() || !bodyHash) {
    error = "the signature's b= or bh= is not base64";
    return std::nullopt;
  }
  s.signature = std::move(*signature);
  s.bodyHash = std::move(*bodyHash);
  if (const Tag* c = FindTag(*tags, "c")) {
    std::vector<std::string> parts = SplitTrimmed(c->value, '/');
    // "relaxed" alone sets the header method and leaves the body simple. "a/b/c" has three pieces
    // and is refused. Without c= both stay at the simple defaults.
    std::optional<Canonicalization> header = parts.size() <= 2 ? CanonicalizationNamed(parts[0]) : std::nullopt;
    std::optional<Canonicalization> body =
        parts.size() == 2 ? CanonicalizationNamed(parts[1]) : std::optional(Canonicalization::kSimple);
    if (!header || !body) {
      error = "the signature's c= is unknown";
      return std::nullopt;
    }
    s.headerCanon = *header;
    s.bodyCanon = *body;
  }
  const Tag* d = required("d");
  const Tag* sel = d ? required("s") : nullptr;
  const Tag* h = sel ? required("h") : nullptr;
  if (!d || !sel || !h) return std::nullopt;
  s.domain = core::LowerCase(d->value);
  // Only one trailing dot is dropped: "Example.COM." becomes "example.com".
  if (s.domain.ends_with('.')) s.domain.pop_back();
  s.selector = sel->value;
  if (s.domain.empty() || s.selector.empty()) {
    error = "the signature's d= or s= is empty";
    return std::nullopt;
  }
  for (const std::string& name : SplitTrimmed(h->value, ':')) {
    if (name.empty()) {
      error = "the signature's h= holds an empty name";
      return std::nullopt;
    }
    s.signedFields.push_back(core::LowerCase(name));
  }
  // h= must name From; the comparison works because names were lower-cased above.
  if (std::find(s.signedFields.begin(), s.signedFields.end(), "from") == s.signedFields.end()) {
    error = "the signature does not cover From";
    return std::nullopt;
  }
  // Default identity when i= is absent; an i= that is present is kept as written, not lower-cased.
  s.identity = "@" + s.domain;
  if (const Tag* i = FindTag(*tags, "i")) {
    if (!IdentityWithin(i->value, s.domain)) {
      error = "the signature's i= is not within d=";
      return std::nullopt;
    }
    s.identity = i->value;
  }
  if (const Tag* l = FindTag(*tags, "l")) {
    uint64_t length = 0;
    if (!ParseDecimal(l->value, length)) {
      error = "the signature's l= is not a number";
      return std::nullopt;
    }
    s.bodyLength = length;
  }
  if (const Tag* q = FindTag(*tags, "q")) {
    std::vector<std::string> methods = SplitTrimmed(q->value, ':');
    // Only "dns/txt" is recognized, in any case; a q= listing other methods beside it still
    // passes.
    if (std::none_of(methods.begin(), methods.end(), [](const std::string& m) { return core::EqualsNoCase(m, "dns/txt"); })) {
      error = "the signature's q= names no known query method";
      return std::nullopt;
    }
  }
  for (const char* name : {"t", "x"}) {
    if (const Tag* tag = FindTag(*tags, name)) {
      int64_t when = 0;
      if (!ParseDecimal(tag->value, when)) {
        error = std::string("the signature's ") + name + "= is not a number";
        return std::nullopt;
      }
      (name[0] == 't' ? s.timestamp : s.expiry) = when;
    }
  }
  // Equal t= and x= are allowed; only an expiry strictly before the timestamp fails.
  if (s.timestamp && s.expiry && *s.expiry < *s.timestamp) {
    error = "the signature expires before it was made";
    return std::nullopt;
  }
  return s;
}

std::optional<DkimKey> ParseDkimKey(std::string_view text, std::string& error) {
  std::optional<std::vector<Tag>> tags = ParseTagList(text);
  if (!tags) {
    error = "the key record's tag list is malformed";
    return std::nullopt;
  }
  DkimKey key;
  // A v= present must be exactly "DKIM1" and the first tag; an absent v= is accepted.
  if (const Tag* v = FindTag(*tags, "v"); v && (v->value != "DKIM1" || tags->front().name != "v")) {
    error = "the key record's version is not DKIM1";
    return std::nullopt;
  }
  // Without k= the key type stays RSA.
  if (const Tag* k = FindTag(*tags, "k")) {
    if (core::EqualsNoCase(k->value, "rsa")) {
      key.type = KeyType::kRsa;
    } else if (core::EqualsNoCase(k->value, "ed25519")) {
      key.type = KeyType::kEd25519;
    } else {
      error = "the key record's key type is unknown";
      return std::nullopt;
    }
  }
  if (const Tag* h = FindTag(*tags, "h")) {
    std::vector<std::string> hashes = SplitTrimmed(h->value, ':');
    if (std::none_of(hashes.begin(), hashes.end(), [](const std::string& x) { return core::EqualsNoCase(x, "sha256"); })) {
      error = "the key record does not allow SHA-256";
      return std::nullopt;
    }
  }
  if (const Tag* service = FindTag(*tags, "s")) {
    std::vector<std::string> types = SplitTrimmed(service->value, ':');
    if (std::none_of(types.begin(), types.end(), [](const std::string& x) { return x == "*" || core::EqualsNoCase(x, "email"); })) {
      error = "the key record is not for e-mail";
      return std::nullopt;
    }
  }
  const Tag* p = FindTag(*tags, "p");
  if (!p) {
    error = "the key record has no p= tag";
    return std::nullopt;
  }
  // An empty p= decodes to an empty key, which GiveKey reports as revoked rather than as an error
  // here.
  std::optional<std::string> bytes = DecodeFoldedBase64(p->value);
  if (!bytes) {
    error = "the key record's p= is not base64";
    return std::nullopt;
  }
  key.publicKey = std::move(*bytes);
  if (const Tag* t = FindTag(*tags, "t")) {
    for (const std::string& flag : SplitTrimmed(t->value, ':')) {
      // Unknown flags are ignored, and repeats are harmless.
      if (flag == "y") key.testing = true;
      if (flag == "s") key.strict = true;
    }
  }
  return key;
}

std::string KeyRecordName(std::string_view selector, std::string_view domain) {
  // Example: selector "sel" and domain "example.com" give "sel._domainkey.example.com".
  return std::string(selector) + "._domainkey." + std::string(domain);
}

// ------------------------------------------------------------ verification

struct DkimVerifier::Pending {
  std::string field;  // the DKIM-Signature field as it stands
  // Set only when the field parsed; every later step that reads it runs only for such entries.
  std::optional<DkimSignature> signature;
  // Present from header parsing until Finish; only entries that passed every header check get one,
  // and only those are fed body bytes.
  std::unique_ptr<BodyHasher> body;
  std::string keyName;  // "" once no lookup is needed
  // Once true, KeyNames and GiveKey skip the entry and Results reports outcome as it stands.
  bool decided = false;
  DkimOutcome outcome;

  // Clearing keyName takes the entry out of every later lookup, so each signature is decided once
  // in the normal flow.
  void Decide(DkimResult result, std::string reason) {
    decided = true;
    keyName.clear();
    outcome.result = result;
    outcome.reason = std::move(reason);
  }
};

DkimVerifier::DkimVerifier(int64_t now) : now_(now) {
  // The reader calls HeaderDone when the header block is complete.
  reader_.OnHeader([this] { HeaderDone(); });
  reader_.OnBody([this](std::string_view bytes) {
    // Body bytes go to each signature still waiting on its body hash; decided ones have no hasher
    // and get nothing.
    for (auto& p : signatures_)
      if (p->body) p->body->Feed(bytes);
  });
}

DkimVerifier::~DkimVerifier() = default;

void DkimVerifier::FeedWire(std::string_view wire) { reader_.FeedWire(wire); }
void DkimVerifier::FeedPlain(std::string_view bytes) { reader_.FeedPlain(bytes); }
const std::string& DkimVerifier::Header() const { return reader_.Header(); }

void DkimVerifier::HeaderDone() {
  for (const HeaderField& field : SplitHeader(reader_.Header())) {
    if (!core::EqualsNoCase(field.name, kSignatureField)) continue;
    auto p = std::make_unique<Pending>();
    p->field = std::string(field.raw);
    signatures_.push_back(std::move(p));
  }
  for (size_t n = 0; n < signatures_.size(); ++n) {
    Pending& p = *signatures_[n];
    // A header the reader flags as too long fails every signature, so none is parsed.
    if (reader_.HeaderTooLong()) {
      p.Decide(DkimResult::kPermError, "the header is too long to be checked");
      continue;
    }
    // Indexes are counted in field order: with ten signatures the last two get permerror without
    // parsing or lookup.
    if (n >= kMaxDkimSignatures) {
      p.Decide(DkimResult::kPermError, "too many signatures; this one was not checked");
      continue;
    }
    std::string error;
    p.signature = ParseDkimSignature(FieldValue({kSignatureField, p.field}), error);
    if (!p.signature) {
      p.Decide(DkimResult::kPermError, error);
      continue;
    }
    const DkimSignature& s = *p.signature;
    p.outcome.domain = s.domain;
    p.outcome.selector = s.selector;
    p.outcome.identity = s.identity;
    p.outcome.algorithm = AlgorithmText(s.algorithm);
    // Only the first base64 characters of b= are kept for the report.
    std::string b = core::EncodeBase64(s.signature);
    p.outcome.signaturePrefix = b.substr(0, kSignaturePrefixLength);
    if (s.algorithm == DkimAlgorithm::kRsaSha1) {
      p.Decide(DkimResult::kPolicy, "rsa-sha1 is not accepted (RFC 8301)");
      continue;
    }
    if (s.expiry && *s.expiry < now_) {
      p.Decide(DkimResult::kFail, "the signature has expired");
      continue;
    }
    // An absent l= becomes an unlimited length, so the whole body is hashed.
    p.body = std::make_unique<BodyHasher>(s.bodyCanon, s.bodyLength.value_or(UINT64_MAX));
    p.keyName = KeyRecordName(s.selector, s.domain);
  }
}

void DkimVerifier::Finish() {
  // Guarded so a second call leaves results and the hashers' state unchanged.
  if (finished_) return;
  finished_ = true;
  reader_.Finish();
  for (auto& p : signatures_) {
    // Entries decided at the header have no hasher and keep their result.
    if (!p->body) continue;
    Sha256Digest digest = p->body->Finish();
    uint64_t length = p->body->Length();
    p->body.reset();
    const DkimSignature& s = *p->signature;
    // A body shorter than l= fails even if its hash would match; a body that matches only leaves
    // the entry waiting for its key.
    if (s.bodyLength && length < *s.bodyLength)
      p->Decide(DkimResult::kFail, "the body is shorter than the signature's l=");
    else if (DigestBytes(digest) != s.bodyHash)
      p->Decide(DkimResult::kFail, "the body hash did not verify");
  }
}

std::vector<std::string> DkimVerifier::KeyNames() const {
  std::vector<std::string> names;
  // Returns nothing before Finish, so no lookup starts while a body hash may still fail.
  if (!finished_) return names;
  for (const auto& p : signatures_)
    if (!p->decided && !p->keyName.empty() && std::find(names.begin(), names.end(), p->keyName) == names.end())
      names.push_back(p->keyName);
  return names;
}

void DkimVerifier::GiveKey(const std::string& name, const dns::LookupResult& result) {
  std::vector<HeaderField> fields;
  bool split = false;
  for (auto& owned : signatures_) {
    Pending& p = *owned;
    if (p.decided || p.keyName != name) continue;
    // These statuses mean no key is published, which is permanent; every other status that is not
    // kFound is taken as temporary.
    if (result.status == dns::Status::kNoSuchDomain || result.status == dns::Status::kNoRecords ||
        result.status == dns::Status::kBadName) {
      p.Decide(DkimResult::kPermError, "no key record at " + name);
      continue;
    }
    if (result.status != dns::Status::kFound) {
      p.Decide(DkimResult::kTempError, "the key could not be looked up: " + result.detail);
      continue;
    }
    std::optional<DkimKey> key;
    // Keeps the reason of the last text that failed to parse. Without any text the reason stays
    // "no key record". The first text that parses is used.
    std::string error = "no key record at " + name;
    for (const std::string& text : result.texts)
      if ((key = ParseDkimKey(text, error))) break;
    if (!key) {
      p.Decide(DkimResult::kPermError, error);
      continue;
    }
    const DkimSignature& s = *p.signature;
    KeyType wanted = s.algorithm == DkimAlgorithm::kEd25519Sha256 ? KeyType::kEd25519 : KeyType::kRsa;
    // Revocation is checked before the type, so an empty p= of either type fails rather than
    // giving permerror.
    if (key->publicKey.empty()) {
      p.Decide(DkimResult::kFail, "the key has been revoked");
      continue;
    }
    if (key->type != wanted) {
      p.Decide(DkimResult::kPermError, "the key's type does not match the signature's algorithm");
      continue;
    }
    if (key->strict && !SameIdentityDomain(s.identity, s.domain)) {
      p.Decide(DkimResult::kPermError, "the key allows no subdomain in i=");
      continue;
    }
    std::shared_ptr<const PublicKey> publicKey = PublicKey::Cached(key->type, key->publicKey);
    if (!publicKey) {
      p.Decide(DkimResult::kPermError, "the key record's key cannot be read");
      continue;
    }
    // The key size is reported even when the policy check below rejects the key.
    p.outcome.keyBits = publicKey->Bits();
    if (key->type == KeyType::kRsa && publicKey->Bits() < kRsaMinimumBits) {
      p.Decide(DkimResult::kPolicy, "the RSA key is shorter than 1024 bits");
      continue;
    }
    // The header is split at most once per call, and only if some signature reaches the
    // cryptographic check.
    if (!split) {
      fields = SplitHeader(reader_.Header());
      split = true;
    }
    Sha256Digest digest =
        HeaderDigest(fields, s.signedFields, s.headerCanon, WithoutSignatureValue(p.field));
    if (publicKey->Verify(digest, s.signature))
      p.Decide(DkimResult::kPass, "");
    else
      p.Decide(DkimResult::kFail, "the signature did not verify");
  }
}

std::vector<DkimOutcome> DkimVerifier::Results() const {
  std::vector<DkimOutcome> results;
  for (const auto& p : signatures_) {
    DkimOutcome outcome = p->outcome;
    // An entry still without a result means its key never arrived, and it is reported as
    // temperror.
    if (!p->decided) {
      outcome.result = DkimResult::kTempError;
      outcome.reason = "the key lookup did not end in time";
    }
    results.push_back(std::move(outcome));
  }
  return results;
}

// ------------------------------------------------------------ signing

BodyHasher::BodyHasher(Canonicalization c, uint64_t limit)
    : canon_(c, [this](std::string_view bytes) { hash_.Update(bytes); }, limit) {}

Sha256Digest BodyHasher::Finish() {
  // Flushes the canonicalizer before reading the digest, so trailing bytes it held are hashed.
  canon_.Finish();
  return hash_.Final();
}

std::string SignHeader(std::string_view header, const Sha256Digest& relaxedBodyHash, std::string_view domain,
                       const std::vector<SigningKey>& keys, int64_t now) {
  std::vector<HeaderField> fields = SplitHeader(header);
  std::vector<std::string> names;
  // One entry per occurrence, in the list's order: a header with From, To, To gives from, to, to,
  // followed by one more from.
  for (const char* name : kSignedFields)
    for (const HeaderField& field : fields)
      if (core::EqualsNoCase(field.name, name)) names.push_back(name);
  names.push_back("from");
  // h= is folded only after its colons: white space may not split a name.
  std::string h;
  // Counts columns used on the current line. The fold goes after a colon: at 60 with
  // "content-type" next, 60+12+1 = 73 exceeds 72, so CR LF TAB is inserted and the count restarts
  // at 0.
  size_t line = 16;
  for (const std::string& name : names) {
    if (!h.empty()) {
      h += ':';
      if (line + name.size() + 1 > kFoldWidth) {
        h += "\r\n\t";
        line = 0;
      }
    }
    h += name;
    line += name.size() + 1;
  }

  std::string out;
  for (const SigningKey& k : keys) {
    // Entries without a private key are skipped, as are keys whose Sign returns empty, so the
    // output may hold fewer fields than keys.
    if (!k.key) continue;
    std::string field = "DKIM-Signature: v=1; a=" +
                        std::string(k.key->Type() == KeyType::kRsa ? "rsa-sha256" : "ed25519-sha256") +
                        "; c=relaxed/relaxed; d=" + std::string(domain) + "; s=" + k.selector + ";\r\n\tt=" +
                        std::to_string(now) + "; h=" + h +
                        ";\r\n\tbh=" + core::EncodeBase64(DigestBytes(relaxedBodyHash)) + ";\r\n\tb=";
    // The field is hashed while it ends at an empty "b=", the same form WithoutSignatureValue
    // gives the verifier.
    std::string signature =
        k.key->Sign(HeaderDigest(fields, names, Canonicalization::kRelaxed, field));
    if (signature.empty()) continue;
    // Two columns are left for "b=" on the first line of the folded value.
    out += field + Folded(core::EncodeBase64(signature), kFoldWidth - 2) + "\r\n";
  }
  return out;
}

std::string SignMessage(std::string_view message, std::string_view domain, const std::vector<SigningKey>& keys,
                        int64_t now) {
  size_t blank = message.find("\r\n\r\n");
  // The header keeps the CR LF of its last line. Without an empty line the whole text is the
  // header and the body is empty.
  std::string_view header = blank == std::string_view::npos ? message : message.substr(0, blank + 2);
  std::string_view body = blank == std::string_view::npos ? std::string_view() : message.substr(blank + 4);
  BodyHasher hasher;
  hasher.Feed(body);
  return SignHeader(header, hasher.Finish(), domain, keys, now);
}

// ------------------------------------------------------------ From

FromAddresses ParseFromField(std::string_view value) {
  // Unfolded first, so only single characters are scanned: quotes, comments, angle brackets and
  // separators.
  std::string text = Unfold(value);
  FromAddresses from;
  std::string plain;   // the element outside comments and quotes
  std::string angle;   // the text inside <...>
  bool inAngle = false, hadAngle = false, inQuote = false;
  int comment = 0;
  auto endElement = [&] {
    std::string address(Trim(hadAngle ? angle : plain));
    if (!address.empty()) from.addresses.push_back(address);
    plain.clear();
    angle.clear();
    hadAngle = inAngle = false;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inQuote) {
      if (c == '\\' && i + 1 < text.size()) {
        if (inAngle) angle += text[++i];
        else ++i;
      } else if (c == '"') {
        inQuote = false;
      } else if (inAngle) {
        angle += c;
      }
      continue;
    }
    if (comment > 0) {
      // Parentheses nest: "(a (b) c)" is skipped entirely, and an escaped character inside is
      // skipped too.
      if (c == '\\') ++i;
      else if (c == '(') ++comment;
      else if (c == ')') --comment;
      continue;
    }
    if (c == '(') {
      ++comment;
    } else if (c == '"') {
      inQuote = true;
      if (inAngle) angle += c;
    } else if (c == '<' && !inAngle) {
      // Once an element has angle brackets, its plain text is ignored and the bracketed text
      // becomes the address.
      inAngle = hadAngle = true;
      angle.clear();
    } else if (c == '>' && inAngle) {
      inAngle = false;
    } else if (c == ',' && !inAngle) {
      endElement();
    } else if (c == ';' && !inAngle) {
      endElement();  // the end of a group
    } else if (c == ':' && !inAngle) {
      // In "team: a@x, b@y;" the colon drops "team", so only the two addresses remain.
      plain.clear();  // a group's name
    } else if (inAngle) {
      angle += c;
    } else if (c != ' ' && c != '\t') {
      plain += c;
    }
  }
  // Closes the last element, which has no comma after it.
  endElement();
  return from;
}

std::optional<std::string> AuthorDomain(std::string_view header, std::string& problem) {
  const HeaderField* from = nullptr;
  std::vector<HeaderField> fields = SplitHeader(header);
  for (const HeaderField& field : fields) {
    if (!core::EqualsNoCase(field.name, "from")) continue;
    // A second From field is rejected at once rather than picking one.
    if (from) {
      problem = "the message has more than one From field";
      return std::nullopt;
    }
    from = &field;
  }
  if (!from) {
    problem = "the message has no From field";
    return std::nullopt;
  }
  FromAddresses addresses = ParseFromField(FieldValue(*from));
  if (addresses.addresses.size() != 1) {
    problem = addresses.addresses.empty() ? "the From field names no address" : "the From field names several addresses";
    return std::nullopt;
  }
  const std::string& address = addresses.addresses.front();
  size_t at = address.rfind('@');
  // The domain is whatever follows the last '@', lower-cased. An address without '@' gives an
  // empty domain and is rejected below.
  std::string domain = at == std::string::npos ? std::string() : core::LowerCase(address.substr(at + 1));
  if (domain.ends_with('.')) domain.pop_back();
  // The domain goes into DNS names, header fields and replies: a name of
  // plain characters only (no white space, no control bytes).
  bool plain = std::all_of(domain.begin(), domain.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
  if (domain.empty() || !plain || !dns::AbsoluteName(domain)) {
    problem = "the From address has no usable domain";
    return std::nullopt;
  }
  return domain;
}

}  // namespace mailauth
