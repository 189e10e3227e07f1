// SPF (RFC 7208): which hosts a domain lets send its mail. A check runs in
// steps, one DNS lookup at a time, so the caller owns the resolver and the
// waiting:
//   SpfCheck check(input);
//   while (auto want = check.Wanted()) check.Give(lookup(want->kind, want->name));
//   check.Verdict();
// The records and their macros are untrusted text; the limits of RFC 7208
// 4.6.4 (ten terms that ask DNS, two void lookups, ten exchangers per "mx")
// bound what one check can make this server ask.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/Lookup.h"
#include "mailauth/IpAddress.h"

namespace mailauth {

enum class SpfResult : uint8_t { kNone, kNeutral, kPass, kFail, kSoftFail, kTempError, kPermError };
const char* SpfResultName(SpfResult result);

inline constexpr int kSpfMaxDnsTerms = 10;
inline constexpr int kSpfMaxVoidLookups = 2;
inline constexpr size_t kSpfMaxExchangers = 10;

struct SpfInput {
  IpAddress ip;
  std::string helo;
  std::string sender;    // MAIL FROM; "" for the null sender: HELO is checked
  std::string receiver;  // this server's name (%{r} in explanations)
  int64_t now = 0;       // %{t}
};

struct SpfRequest {
  dns::LookupKind kind;
  std::string name;
};

struct SpfVerdict {
  SpfResult result = SpfResult::kNone;
  std::string identity;     // "mailfrom" or "helo"
  std::string domain;       // the domain checked
  std::string sender;       // the address checked (postmaster@HELO for the null sender)
  std::string mechanism;    // the term that decided, "" when none did
  std::string explanation;  // fail: the domain's exp= text, or this server's
  std::string reason;       // a sentence on how the result came about
};

// One term of a record.
struct SpfTerm {
  enum class Kind : uint8_t { kAll, kInclude, kA, kMx, kPtr, kIp4, kIp6, kExists, kRedirect, kExp, kUnknownModifier };
  Kind kind = Kind::kAll;
  char qualifier = '+';
  std::string text;       // as written
  std::string domainArgument; // macro-string; "" when none was given
  IpAddress network;      // ip4, ip6
  unsigned cidr4 = 32;
  unsigned cidr6 = 128;
};

// The terms after "v=spf1"; nullopt with the reason for a syntax error
// (an unknown mechanism, a bad macro, a second redirect= or exp=).
std::optional<std::vector<SpfTerm>> ParseSpfRecord(std::string_view record, std::string& error);
// "v=spf1" followed by the end or a space, without regard to case.
bool IsSpfRecord(std::string_view text);

// What a macro-string refers to (RFC 7208 7.3).
struct MacroContext {
  std::string sender;  // s
  std::string domain;  // d
  IpAddress ip;        // i, c, v
  std::string helo;    // h
  std::string receiver;  // r
  int64_t now = 0;       // t
  bool explanation = false;  // c, r and t are allowed
};
// The expanded text; nullopt when a macro is malformed.
std::optional<std::string> ExpandMacros(std::string_view text, const MacroContext& context);

class SpfCheck {
 public:
  explicit SpfCheck(SpfInput input);
  ~SpfCheck();
  SpfCheck(const SpfCheck&) = delete;
  SpfCheck& operator=(const SpfCheck&) = delete;

  // The lookup the check waits for; nullopt once it is done.
  std::optional<SpfRequest> Wanted() const;
  // The answer to what Wanted asked.
  void Give(const dns::LookupResult& result);
  bool Done() const { return done_; }
  // Complete once Done; before that, a temperror saying the check did not end.
  SpfVerdict Verdict() const;

 private:
  struct Frame;
  enum class Waiting : uint8_t { kNothing, kRecord, kAddress, kExchangers, kExchangerAddress, kExists, kExplanation };

  void Run();
  bool StepFrame(Frame& f);
  bool Match(Frame& f, const SpfTerm& term);
  bool CountDnsTerm();
  bool CountVoid();
  void Ask(Waiting waiting, dns::LookupKind kind, std::string name);
  void Finish(SpfResult result, std::string reason);
  void Return(SpfResult result, std::string mechanism);
  void Explain(Frame& f);
  std::optional<std::string> Target(const Frame& f, const SpfTerm& term);
  MacroContext Context(const std::string& domain, bool explanation) const;

  SpfInput input_;
  SpfVerdict verdict_;
  std::vector<std::unique_ptr<Frame>> frames_;
  Waiting waiting_ = Waiting::kNothing;
  SpfRequest request_{};
  std::optional<dns::LookupResult> answer_;
  std::vector<std::string> exchangerHosts_;  // mx for an IPv6 client: the hosts still to ask
  int dnsTerms_ = 0;
  int voidLookups_ = 0;
  bool done_ = false;
};

}  // namespace mailauth
