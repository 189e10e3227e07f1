/*
 * Runs the SPF, DKIM and DMARC checks of one message as sub-checks that never wait: TakeRequests
 * collects the lookups they want, Give routes each answer back by the request's source, and
 * Verdict combines their results. The DMARC check exists only once FinishMessage has built it from
 * the author domain of the DKIM header, so DMARC requests appear only after that call. The asked
 * flags and lists keep each request from being handed out twice. BlockingLookups, RunSpf and
 * RunChecks drive the same exchange synchronously for tools.
 */
#include "mailauth/MessageCheck.h"

#include <algorithm>

#include "platform/Event.h"

namespace mailauth {

MessageCheck::MessageCheck(CheckInput input)
    : spf_(SpfInput{input.ip, input.helo, input.sender, input.receiver, input.now}),
      dkim_(input.now),
      sample_(input.sample) {}

MessageCheck::~MessageCheck() = default;

void MessageCheck::FinishMessage() {
  // A second call returns here, so dmarc_ is not rebuilt and keeps any answer already given.
  if (finished_) return;
  finished_ = true;
  dkim_.Finish();
  std::string problem;
  std::optional<std::string> from = AuthorDomain(dkim_.Header(), problem);
  // When no author domain is found, the DMARC check gets "" together with the problem text.
  dmarc_.emplace(from.value_or(""), problem, sample_);
}

std::vector<CheckRequest> MessageCheck::TakeRequests() {
  std::vector<CheckRequest> requests;
  if (!spfAsked_) {
    if (std::optional<SpfRequest> want = spf_.Wanted()) {
      // SpfCheck::Wanted keeps returning its request until it is answered; this flag holds it back
      // until Give clears it.
      spfAsked_ = true;
      requests.push_back({CheckSource::kSpf, want->kind, want->name});
    }
  }
  for (const std::string& name : dkim_.KeyNames()) {
    // DKIM key names stay listed until their answers arrive, so names already handed out are
    // skipped.
    if (std::find(keysAsked_.begin(), keysAsked_.end(), name) != keysAsked_.end()) continue;
    keysAsked_.push_back(name);
    requests.push_back({CheckSource::kDkim, dns::LookupKind::kTXT, name});
  }
  if (dmarc_) {
    // A request is made only when DMARC wants a name different from the last one asked.
    if (std::optional<std::string> want = dmarc_->Wanted(); want && *want != dmarcAsked_) {
      dmarcAsked_ = *want;
      requests.push_back({CheckSource::kDmarc, dns::LookupKind::kTXT, *want});
    }
  }
  return requests;
}

void MessageCheck::Give(const CheckRequest& request, const dns::LookupResult& result) {
  switch (request.source) {
    case CheckSource::kSpf:
      spfAsked_ = false;
      spf_.Give(result);
      break;
    case CheckSource::kDkim:
      dkim_.GiveKey(request.name, result);
      break;
    case CheckSource::kDmarc:
      if (dmarc_) dmarc_->Give(result);
      break;
  }
}

bool MessageCheck::Done() const {
  // Every part must be settled; a DMARC check not yet built counts as not done.
  return finished_ && spf_.Done() && dkim_.KeyNames().empty() && dmarc_ && dmarc_->RecordKnown();
}

CheckVerdict MessageCheck::Verdict() const {
  CheckVerdict v;
  v.spf = spf_.Verdict();
  v.dkim = dkim_.Results();
  if (dmarc_ && dmarc_->RecordKnown()) {
    v.dmarc = dmarc_->Evaluate(v.spf, v.dkim);
  } else {
    // Also reached when FinishMessage was never called.
    v.dmarc.result = DmarcResult::kTempError;
    v.dmarc.reason = "the DMARC check did not end in time";
  }
  return v;
}

// ------------------------------------------------------------ for tools

BlockingLookups::BlockingLookups(const dns::ResolverOptions& options) : resolver_(events_, options) {}
BlockingLookups::~BlockingLookups() = default;

dns::LookupResult BlockingLookups::Lookup(dns::LookupKind kind, std::string_view name) {
  dns::LookupId id = resolver_.Start(kind, name);
  for (;;) {
    for (dns::LookupResult& result : resolver_.TakeFinished())
      if (result.id == id) return result;
    events_.Wait(std::span<platform::Event* const>(), resolver_.NextDueMs());
    resolver_.Service();
  }
}

SpfVerdict RunSpf(SpfInput input, BlockingLookups& dns) {
  SpfCheck check(std::move(input));
  while (std::optional<SpfRequest> want = check.Wanted()) check.Give(dns.Lookup(want->kind, want->name));
  return check.Verdict();
}

CheckVerdict RunChecks(MessageCheck& check, BlockingLookups& dns) {
  check.FinishMessage();
  for (;;) {
    std::vector<CheckRequest> requests = check.TakeRequests();
    // Answers given in one round may raise new requests, so rounds repeat until none are left.
    if (requests.empty()) break;
    for (const CheckRequest& request : requests) check.Give(request, dns.Lookup(request.kind, request.name));
  }
  return check.Verdict();
}

}  // namespace mailauth
