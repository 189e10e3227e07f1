/*
 * Parses DMARC TXT records and decides a message's DMARC result. DmarcCheck is a small lookup
 * state machine: the caller asks Wanted for a TXT name, hands the answer to Give, and repeats
 * until RecordKnown. At most one fallback step moves from _dmarc.FROM to _dmarc.ORGANIZATIONAL.
 * Evaluate then combines the found record with the SPF verdict and the DKIM outcomes, checking
 * alignment and sampling pct=.
 */
#include "mailauth/Dmarc.h"

#include <charconv>

#include "core/TextUtil.h"
#include "mailauth/Canonical.h"
#include "mailauth/PublicSuffix.h"

namespace mailauth {
namespace {

constexpr char kRecordPrefix[] = "_dmarc.";

std::optional<DmarcPolicy> PolicyNamed(std::string_view name) {
  if (core::EqualsNoCase(name, "none")) return DmarcPolicy::kNone;
  if (core::EqualsNoCase(name, "quarantine")) return DmarcPolicy::kQuarantine;
  if (core::EqualsNoCase(name, "reject")) return DmarcPolicy::kReject;
  return std::nullopt;
}

// A missing tag leaves strict as it was, so the record's default (relaxed) holds. Values are
// matched without regard to case.
bool Strictness(const std::vector<Tag>& tags, const char* name, bool& strict, std::string& error) {
  const Tag* tag = FindTag(tags, name);
  if (!tag) return true;
  if (core::EqualsNoCase(tag->value, "s") || core::EqualsNoCase(tag->value, "r")) {
    strict = core::EqualsNoCase(tag->value, "s");
    return true;
  }
  error = std::string("the record's ") + name + "= is neither r nor s";
  return false;
}

// RFC 7489 6.6.4: a message outside the sampled share gets the next
// milder policy.
DmarcPolicy Milder(DmarcPolicy policy) {
  // quarantine and none both step down to none.
  return policy == DmarcPolicy::kReject ? DmarcPolicy::kQuarantine : DmarcPolicy::kNone;
}

}  // namespace

const char* DmarcPolicyName(DmarcPolicy policy) {
  switch (policy) {
    case DmarcPolicy::kNone: return "none";
    case DmarcPolicy::kQuarantine: return "quarantine";
    case DmarcPolicy::kReject: return "reject";
  }
  // Reached only for a value outside the enum's named ones.
  return "none";
}

const char* DmarcResultName(DmarcResult result) {
  switch (result) {
    case DmarcResult::kNone: return "none";
    case DmarcResult::kPass: return "pass";
    case DmarcResult::kFail: return "fail";
    case DmarcResult::kTempError: return "temperror";
    case DmarcResult::kPermError: return "permerror";
  }
  return "none";
}

bool IsDmarcRecord(std::string_view text) {
  std::optional<std::vector<Tag>> tags = ParseTagList(text);
  // The version tag must come first and match exactly, with case counting.
  if (tags && !tags->empty()) return tags->front().name == "v" && tags->front().value == "DMARC1";
  // A record with a malformed tag still counts as the domain's record.
  return text.substr(0, 8) == "v=DMARC1";
}

// Only p= is required. sp=, adkim=, aspf= and pct= keep their DmarcRecord defaults when absent,
// but a present one with a bad value rejects the whole record.
std::optional<DmarcRecord> ParseDmarcRecord(std::string_view text, std::string& error) {
  std::optional<std::vector<Tag>> tags = ParseTagList(text);
  if (!tags || tags->empty() || tags->front().name != "v" || tags->front().value != "DMARC1") {
    error = "not a DMARC record";
    return std::nullopt;
  }
  DmarcRecord record;
  const Tag* p = FindTag(*tags, "p");
  std::optional<DmarcPolicy> policy = p ? PolicyNamed(p->value) : std::nullopt;
  if (!policy) {
    error = p ? "the record's p= is unknown" : "the record has no p=";
    return std::nullopt;
  }
  record.policy = *policy;
  if (const Tag* sp = FindTag(*tags, "sp")) {
    record.subdomainPolicy = PolicyNamed(sp->value);
    if (!record.subdomainPolicy) {
      error = "the record's sp= is unknown";
      return std::nullopt;
    }
  }
  if (!Strictness(*tags, "adkim", record.strictDkim, error) || !Strictness(*tags, "aspf", record.strictSpf, error))
    return std::nullopt;
  if (const Tag* pct = FindTag(*tags, "pct")) {
    int value = -1;
    // from_chars has to use up the whole value, so "50%" or " 50" is rejected. "-5" parses and
    // then fails the range check.
    auto [end, e] = std::from_chars(pct->value.data(), pct->value.data() + pct->value.size(), value);
    if (e != std::errc() || end != pct->value.data() + pct->value.size() || value < 0 || value > 100) {
      error = "the record's pct= is not a number from 0 to 100";
      return std::nullopt;
    }
    record.percent = value;
  }
  return record;
}

// Compares after lower-casing. Two empty names count as aligned, since equality is tested before
// the emptiness check. In relaxed mode "mail.example.com" and "example.com" align when the suffix
// list gives both the organizational domain "example.com".
bool Aligned(std::string_view a, std::string_view b, bool strict) {
  std::string x = core::LowerCase(a), y = core::LowerCase(b);
  if (x == y) return true;
  if (strict || x.empty() || y.empty()) return false;
  return PublicSuffixes().OrganizationalDomain(x) == PublicSuffixes().OrganizationalDomain(y);
}

DmarcCheck::DmarcCheck(std::string fromDomain, std::string fromProblem, int sample)
    : from_(core::LowerCase(fromDomain)), fromProblem_(std::move(fromProblem)), sample_(sample) {
  // No From domain means no lookup at all. Evaluate then reports permerror with fromProblem_.
  if (from_.empty()) {
    recordKnown_ = true;
    return;
  }
  organizational_ = PublicSuffixes().OrganizationalDomain(from_);
  asking_ = kRecordPrefix + from_;
}

std::optional<std::string> DmarcCheck::Wanted() const {
  if (recordKnown_) return std::nullopt;
  return asking_;
}

void DmarcCheck::Give(const dns::LookupResult& result) {
  if (recordKnown_) return;
  // Takes the domain back out of the queried name by dropping the 7 bytes of "_dmarc.".
  std::string domain = asking_.substr(sizeof kRecordPrefix - 1);
  // Only a temporary failure stops the search with temperror. Permanent statuses fall through and
  // are treated as having no record.
  if (result.status != dns::Status::kFound && !dns::IsPermanent(result.status)) {
    failure_ = "the DMARC record of " + domain + " could not be looked up: " + result.detail;
    recordKnown_ = true;
    return;
  }
  std::vector<std::string> records;
  for (const std::string& text : result.texts)
    if (IsDmarcRecord(text)) records.push_back(text);
  if (records.size() == 1) {
    std::string error;
    // A record that fails to parse leaves record_ empty, and the code below treats it like no
    // record.
    record_ = ParseDmarcRecord(records.front(), error);
    if (record_) {
      recordDomain_ = domain;
      recordKnown_ = true;
      return;
    }
  }
  // RFC 7489 6.6.3: several records end the search; none (or one that
  // cannot be used) sends it on to the organizational domain.
  if (records.size() <= 1 && !askedOrganizational_ && organizational_ != from_) {
    askedOrganizational_ = true;
    asking_ = kRecordPrefix + organizational_;
    return;
  }
  recordKnown_ = true;
}

DmarcVerdict DmarcCheck::Evaluate(const SpfVerdict& spf, const std::vector<DkimOutcome>& dkim) const {
  DmarcVerdict v;
  v.fromDomain = from_;
  if (from_.empty()) {
    v.result = DmarcResult::kPermError;
    v.reason = fromProblem_;
    return v;
  }
  if (!failure_.empty()) {
    v.result = DmarcResult::kTempError;
    v.reason = failure_;
    return v;
  }
  if (!record_) {
    v.result = DmarcResult::kNone;
    v.reason = from_ + " publishes no DMARC policy";
    return v;
  }
  v.policyDomain = recordDomain_;
  bool subdomain = recordDomain_ != from_;
  // sp= applies only when the record came from the organizational domain rather than the From
  // domain itself.
  v.policy = subdomain && record_->subdomainPolicy ? *record_->subdomainPolicy : record_->policy;
  bool spfAligned = spf.result == SpfResult::kPass && Aligned(spf.domain, from_, record_->strictSpf);
  const DkimOutcome* aligned = nullptr;
  for (const DkimOutcome& d : dkim)
    if (d.result == DkimResult::kPass && Aligned(d.domain, from_, record_->strictDkim)) aligned = &d;
  if (spfAligned || aligned) {
    v.result = DmarcResult::kPass;
    // When both SPF and DKIM align, the reason names SPF.
    v.reason = spfAligned ? "SPF of " + spf.domain + " passed and is aligned"
                          : "the DKIM signature of " + aligned->domain + " passed and is aligned";
    return v;
  }
  v.result = DmarcResult::kFail;
  // With pct=20, samples 0 to 19 get the full policy and 20 to 99 the next milder one. pct=100
  // always gives the full policy for samples from 0 to 99, and pct=0 never does.
  v.disposition = sample_ < record_->percent ? v.policy : Milder(v.policy);
  v.reason = "neither an aligned SPF pass nor an aligned DKIM pass for " + from_;
  return v;
}

}  // namespace mailauth
