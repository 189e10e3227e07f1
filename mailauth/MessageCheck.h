// The checks of one incoming message: SPF of its envelope (from MAIL FROM
// on), DKIM of every signature and DMARC of its From domain (once the data
// has ended). It asks for lookups and takes their answers; whoever owns
// the resolver starts them, so nothing here waits:
//   MessageCheck check(input);
//   ... check.FeedWire(chunk) as the data arrives ...; check.FinishMessage();
//   for (req : check.TakeRequests()) start req.kind / req.name;
//   on each answer: check.Give(req, result), and take the new requests;
//   once check.Done(): check.Verdict().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/Lookup.h"
#include "dns/Resolver.h"
#include "mailauth/Dkim.h"
#include "mailauth/Dmarc.h"
#include "mailauth/Spf.h"

namespace mailauth {

struct CheckInput {
  IpAddress ip;
  std::string helo;
  std::string sender;    // "" for the null sender
  std::string receiver;  // this server's name
  int64_t now = 0;       // seconds since 1970
  int sample = 0;        // 0..99, for DMARC's pct=
};

enum class CheckSource : uint8_t { kSpf, kDkim, kDmarc };

struct CheckRequest {
  CheckSource source;
  dns::LookupKind kind;
  std::string name;
};

struct CheckVerdict {
  SpfVerdict spf;
  std::vector<DkimOutcome> dkim;
  DmarcVerdict dmarc;
};

class MessageCheck {
 public:
  explicit MessageCheck(CheckInput input);
  ~MessageCheck();

  void FeedWire(std::string_view wire) { dkim_.FeedWire(wire); }
  void FeedPlain(std::string_view bytes) { dkim_.FeedPlain(bytes); }
  void FinishMessage();

  // The lookups to start now, each handed out once.
  std::vector<CheckRequest> TakeRequests();
  void Give(const CheckRequest& request, const dns::LookupResult& result);
  bool Done() const;
  // Complete once Done; before, what is missing is a temperror.
  CheckVerdict Verdict() const;
  const std::string& Header() const { return dkim_.Header(); }

 private:
  SpfCheck spf_;
  DkimVerifier dkim_;
  std::optional<DmarcCheck> dmarc_;
  int sample_;
  bool finished_ = false;
  bool spfAsked_ = false;
  std::vector<std::string> keysAsked_;
  std::string dmarcAsked_;
};

// Lookups one at a time on a resolver of its own, waited for: for tools.
class BlockingLookups {
 public:
  explicit BlockingLookups(const dns::ResolverOptions& options);
  ~BlockingLookups();
  dns::LookupResult Lookup(dns::LookupKind kind, std::string_view name);

 private:
  platform::SocketEvents events_;
  dns::Resolver resolver_;
};

SpfVerdict RunSpf(SpfInput input, BlockingLookups& dns);
CheckVerdict RunChecks(MessageCheck& check, BlockingLookups& dns);

}  // namespace mailauth
