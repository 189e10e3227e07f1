// DMARC (RFC 7489): the policy a From domain publishes at _dmarc.DOMAIN (or
// at its organizational domain), and whether a message's SPF or DKIM pass
// is aligned with that domain, relaxed or strict.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/Lookup.h"
#include "mailauth/Dkim.h"
#include "mailauth/Spf.h"

namespace mailauth {

enum class DmarcPolicy : uint8_t { kNone, kQuarantine, kReject };
const char* DmarcPolicyName(DmarcPolicy policy);

struct DmarcRecord {
  DmarcPolicy policy = DmarcPolicy::kNone;
  std::optional<DmarcPolicy> subdomainPolicy;  // sp=
  bool strictDkim = false;                     // adkim=s
  bool strictSpf = false;                      // aspf=s
  int percent = 100;                           // pct=
};

// A record's text; nullopt with the reason when it is not a DMARC record or
// a tag is malformed.
std::optional<DmarcRecord> ParseDmarcRecord(std::string_view text, std::string& error);
bool IsDmarcRecord(std::string_view text);

enum class DmarcResult : uint8_t { kNone, kPass, kFail, kTempError, kPermError };
const char* DmarcResultName(DmarcResult result);

struct DmarcVerdict {
  DmarcResult result = DmarcResult::kNone;
  std::string fromDomain;
  std::string policyDomain;  // where the record was found
  DmarcPolicy policy = DmarcPolicy::kNone;       // the record's, for this From domain
  DmarcPolicy disposition = DmarcPolicy::kNone;  // what to do with this message (after pct=)
  std::string reason;
};

// The identifiers are aligned (RFC 7489 3.1): the same, or, relaxed, of the
// same organizational domain.
bool Aligned(std::string_view a, std::string_view b, bool strict);

class DmarcCheck {
 public:
  // fromDomain: from AuthorDomain; "" with fromProblem when there is none.
  // sample: a number from 0 to 99, drawn per message, for pct=.
  DmarcCheck(std::string fromDomain, std::string fromProblem, int sample);
  std::optional<std::string> Wanted() const;  // a TXT name
  void Give(const dns::LookupResult& result);
  bool RecordKnown() const { return recordKnown_; }
  // Once the record is known and the SPF and DKIM results are in.
  DmarcVerdict Evaluate(const SpfVerdict& spf, const std::vector<DkimOutcome>& dkim) const;

 private:
  std::string from_;
  std::string fromProblem_;
  std::string organizational_;
  int sample_;
  std::string asking_;
  bool askedOrganizational_ = false;
  bool recordKnown_ = false;
  std::optional<DmarcRecord> record_;
  std::string recordDomain_;
  std::string failure_;  // temporary lookup failure
};

}  // namespace mailauth
