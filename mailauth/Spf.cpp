/*
 * Evaluates SPF for one client address without ever waiting: records are parsed into SpfTerm
 * lists, domain arguments are expanded through macros, and the terms are matched in order.
 * SpfCheck keeps a stack of frames, one per record being evaluated, with the sender's domain at
 * the bottom and each include above it. Run steps the top frame until the check finishes or asks
 * for a lookup, which Wanted hands out and Give feeds back into answer_. waiting_ records which
 * kind of answer is outstanding, so that the term that asked is matched again and consumes the
 * answer instead of asking anew.
 */
#include "mailauth/Spf.h"

#include <algorithm>
#include <utility>

#include "core/TextUtil.h"
#include "dns/DnsPacket.h"

namespace mailauth {
namespace {

// The longest target name Target keeps; longer names lose labels from the left.
constexpr size_t kMaxTargetLength = 253;
constexpr char kDelimiters[] = ".-+,/_=";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// Any other character, '+' included, gives pass.
SpfResult QualifierResult(char qualifier) {
  switch (qualifier) {
    case '-': return SpfResult::kFail;
    case '~': return SpfResult::kSoftFail;
    case '?': return SpfResult::kNeutral;
  }
  return SpfResult::kPass;
}

// Percent-encodes everything but letters, digits and "-._~": "a@b" becomes "a%40b" and a space
// becomes "%20".
std::string UrlEscaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Splits on any of the delimiters, reverses when asked, keeps the rightmost
// parts, and joins with "." (RFC 7208 7.3).
std::string Transformed(std::string_view value, size_t keep, bool reverse, std::string_view delimiters) {
  // With value "a.b.c" and keep 2, the parts are a, b, c; reversed they are c, b, a and "b.a" is
  // kept, while unreversed "b.c" is kept. Scanning up to i == size adds the last part, so "a."
  // gives "a" and "", which join back to "a.". A keep of 0, or one not below the count of parts,
  // keeps all of them.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || delimiters.find(value[i]) != std::string_view::npos) {
      parts.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  if (reverse) std::reverse(parts.begin(), parts.end());
  if (keep > 0 && keep < parts.size()) parts.erase(parts.begin(), parts.end() - static_cast<long>(keep));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
  return out;
}

// The domain-end of a domain argument: a macro, or "." and a top label.
bool ValidDomainEnd(std::string_view domainText) {
  // A trailing dot is allowed, and a name ending in a macro cannot be checked before expansion.
  if (domainText.ends_with('.')) domainText.remove_suffix(1);
  if (domainText.ends_with('}')) return true;
  size_t dot = domainText.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view label = domainText.substr(dot + 1);
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  bool alpha = false;
  for (char c : label) {
    if (!IsAlnum(c) && c != '-') return false;
    alpha = alpha || IsAlpha(c);
  }
  // The top label needs a letter: "example.com" passes, "example.123" and "example" do not.
  return alpha;
}

bool ValidDomainArgument(std::string_view domainText) {
  // Expanding with an empty context checks only the macro syntax; the c, r and t macros fail here
  // because explanation is off.
  MacroContext probe;
  return !domainText.empty() && ExpandMacros(domainText, probe).has_value() && ValidDomainEnd(domainText);
}

// Where the domain argument of "a" or "mx" ends and the CIDR lengths begin:
// the first "/" outside a macro.
size_t CidrStart(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Skips a whole macro, so a '/' inside one such as "%{d1/}" is not taken as the start of a
    // CIDR length; an unclosed macro yields npos.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '{') {
      size_t close = text.find('}', i);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close;
    } else if (text[i] == '/') {
      return i;
    }
  }
  return std::string_view::npos;
}

bool ParseLength(std::string_view digits, unsigned most, unsigned& value) {
  // At most three digits, so the value cannot overflow before the range check; "033" is read as
  // 33.
  if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), IsDigit)) return false;
  value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= most;
}

// "/N", "//M" or "/N//M".
bool ParseDualCidr(std::string_view text, SpfTerm& term) {
  // "/24" sets cidr4, "//64" sets cidr6, "/24//64" sets both, and "" leaves both unchanged; "24"
  // without its slash fails.
  if (text.empty()) return true;
  size_t six = text.find("//");
  std::string_view four = text.substr(0, six);
  if (!four.empty() && (four[0] != '/' || !ParseLength(four.substr(1), 32, term.cidr4))) return false;
  return six == std::string_view::npos || ParseLength(text.substr(six + 2), 128, term.cidr6);
}

bool ParseNetwork(std::string_view text, bool v6, SpfTerm& term) {
  size_t slash = text.find('/');
  std::optional<IpAddress> address = IpAddress::Parse(text.substr(0, slash));
  if (!address || address->v6 != v6) return false;
  term.network = *address;
  if (slash == std::string_view::npos) return true;
  return ParseLength(text.substr(slash + 1), v6 ? 128 : 32, v6 ? term.cidr6 : term.cidr4);
}

struct MechanismName {
  const char* name;
  SpfTerm::Kind kind;
};
constexpr MechanismName kMechanisms[] = {
    {"all", SpfTerm::Kind::kAll},     {"include", SpfTerm::Kind::kInclude}, {"a", SpfTerm::Kind::kA},
    {"mx", SpfTerm::Kind::kMx},       {"ptr", SpfTerm::Kind::kPtr},         {"ip4", SpfTerm::Kind::kIp4},
    {"ip6", SpfTerm::Kind::kIp6},     {"exists", SpfTerm::Kind::kExists},
};

bool ParseTerm(std::string_view text, SpfTerm& term, std::string& error) {
  term.text = std::string(text);
  size_t nameEnd = 0;
  while (nameEnd < text.size() && text[nameEnd] != ':' && text[nameEnd] != '/' && text[nameEnd] != '=') ++nameEnd;
  if (nameEnd < text.size() && text[nameEnd] == '=') {
    std::string_view name = text.substr(0, nameEnd);
    std::string_view value = text.substr(nameEnd + 1);
    if (name.empty() || !IsAlpha(name[0]) ||
        !std::all_of(name.begin(), name.end(), [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; })) {
      error = "the modifier \"" + std::string(text) + "\" is malformed";
      return false;
    }
    std::string lower = core::LowerCase(name);
    term.domainArgument = std::string(value);
    if (lower == "redirect" || lower == "exp") {
      term.kind = lower == "redirect" ? SpfTerm::Kind::kRedirect : SpfTerm::Kind::kExp;
      if (!ValidDomainArgument(value)) {
        error = "the domain of \"" + std::string(text) + "\" is malformed";
        return false;
      }
      return true;
    }
    // Other modifiers need only well-formed macros; StepFrame later drops them.
    term.kind = SpfTerm::Kind::kUnknownModifier;
    MacroContext probe;
    if (!ExpandMacros(value, probe)) {
      error = "the modifier \"" + std::string(text) + "\" holds a malformed macro";
      return false;
    }
    return true;
  }
  if (!text.empty() && std::string_view("+-~?").find(text[0]) != std::string_view::npos) {
    term.qualifier = text[0];
    text.remove_prefix(1);
    // Keeps nameEnd at the same character after the qualifier is removed.
    --nameEnd;
  }
  std::string name = core::LowerCase(text.substr(0, nameEnd));
  std::string_view rest = text.substr(nameEnd);
  auto mechanism = std::find_if(std::begin(kMechanisms), std::end(kMechanisms),
                                [&](const MechanismName& m) { return name == m.name; });
  if (mechanism == std::end(kMechanisms)) {
    error = "the mechanism \"" + term.text + "\" is unknown";
    return false;
  }
  term.kind = mechanism->kind;
  bool ok = true;
  // rest is what follows the name: ':' and an argument, a CIDR suffix such as "/24", or nothing.
  std::string_view argument = rest.starts_with(':') ? rest.substr(1) : std::string_view();
  bool hasArgument = rest.starts_with(':');
  switch (term.kind) {
    case SpfTerm::Kind::kAll:
      ok = rest.empty();
      break;
    case SpfTerm::Kind::kInclude:
    case SpfTerm::Kind::kExists:
      ok = hasArgument && ValidDomainArgument(argument);
      term.domainArgument = std::string(argument);
      break;
    case SpfTerm::Kind::kPtr:
      // Without an argument nothing may follow, so "ptr/24" is malformed.
      ok = !hasArgument ? rest.empty() : ValidDomainArgument(argument);
      term.domainArgument = std::string(argument);
      break;
    case SpfTerm::Kind::kA:
    case SpfTerm::Kind::kMx: {
      // For "a/24" the whole rest is the CIDR and the domain stays empty, so Target uses the
      // frame's domain; for "a:example.com/24//64" the CIDR starts at the first '/' outside a
      // macro, and "a:" alone fails because its empty domain is invalid.
      std::string_view domainText = hasArgument ? argument : std::string_view();
      std::string_view cidr = hasArgument ? std::string_view() : rest;
      if (hasArgument) {
        size_t slash = CidrStart(argument);
        if (slash != std::string_view::npos) {
          domainText = argument.substr(0, slash);
          cidr = argument.substr(slash);
        }
        ok = ValidDomainArgument(domainText);
      }
      ok = ok && ParseDualCidr(cidr, term);
      term.domainArgument = std::string(domainText);
      break;
    }
    case SpfTerm::Kind::kIp4:
    case SpfTerm::Kind::kIp6:
      ok = hasArgument && ParseNetwork(argument, term.kind == SpfTerm::Kind::kIp6, term);
      break;
    default:
      break;
  }
  if (!ok) error = "the mechanism \"" + term.text + "\" is malformed";
  return ok;
}

}  // namespace

const char* SpfResultName(SpfResult result) {
  switch (result) {
    case SpfResult::kNone: return "none";
    case SpfResult::kNeutral: return "neutral";
    case SpfResult::kPass: return "pass";
    case SpfResult::kFail: return "fail";
    case SpfResult::kSoftFail: return "softfail";
    case SpfResult::kTempError: return "temperror";
    case SpfResult::kPermError: return "permerror";
  }
  return "none";
}

bool IsSpfRecord(std::string_view text) {
  // Case-insensitive "v=spf1", alone or followed by a space; "v=spf10" is not a record.
  return text.size() >= 6 && core::EqualsNoCase(text.substr(0, 6), "v=spf1") && (text.size() == 6 || text[6] == ' ');
}

std::optional<std::vector<SpfTerm>> ParseSpfRecord(std::string_view record, std::string& error) {
  if (!IsSpfRecord(record)) {
    error = "not an SPF record";
    return std::nullopt;
  }
  std::vector<SpfTerm> terms;
  bool redirect = false, exp = false;
  // Terms start after "v=spf1"; runs of spaces are skipped.
  size_t at = 6;
  while (at < record.size()) {
    if (record[at] == ' ') {
      ++at;
      continue;
    }
    size_t end = record.find(' ', at);
    if (end == std::string_view::npos) end = record.size();
    SpfTerm term;
    if (!ParseTerm(record.substr(at, end - at), term, error)) return std::nullopt;
    // std::exchange returns the flag's old value, so the second redirect= is the one caught.
    if (term.kind == SpfTerm::Kind::kRedirect && std::exchange(redirect, true)) {
      error = "the record has more than one redirect=";
      return std::nullopt;
    }
    if (term.kind == SpfTerm::Kind::kExp && std::exchange(exp, true)) {
      error = "the record has more than one exp=";
      return std::nullopt;
    }
    terms.push_back(std::move(term));
    at = end;
  }
  return terms;
}

std::optional<std::string> ExpandMacros(std::string_view text, const MacroContext& ctx) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%') {
      // Literals are printable ASCII other than space; a space is allowed only in explanation
      // text.
      bool literal = (c >= 0x21 && c <= 0x7E) || (ctx.explanation && c == ' ');
      if (!literal) return std::nullopt;
      out += c;
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case '%': out += '%'; continue;
      case '_': out += ' '; continue;
      case '-': out += "%20"; continue;
      case '{': break;
      default: return std::nullopt;
    }
    size_t close = text.find('}', i);
    // "%{}" and an unclosed "%{" are malformed.
    if (close == std::string_view::npos || close == i + 1) return std::nullopt;
    std::string_view macro = text.substr(i + 1, close - i - 1);
    i = close;
    char letter = macro[0];
    // An upper-case letter asks for URL escaping of the result; OR-ing with 0x20 lower-cases the
    // letter for the switch.
    bool escape = letter >= 'A' && letter <= 'Z';
    std::string value;
    std::string local = core::LocalPartOf(ctx.sender);
    switch (static_cast<char>(letter | 0x20)) {
      case 's': value = ctx.sender; break;
      case 'l': value = local.empty() ? "postmaster" : local; break;
      case 'o': value = core::DomainOf(ctx.sender); break;
      case 'd': value = ctx.domain; break;
      case 'i': value = ctx.ip.SpfMacroText(); break;
      case 'p': value = "unknown"; break;  // this server does not look up a validated name
      case 'v': value = ctx.ip.v6 ? "ip6" : "in-addr"; break;
      case 'h': value = ctx.helo; break;
      case 'c':
        // c, r and t exist only in explanation text; elsewhere they make the expansion fail.
        if (!ctx.explanation) return std::nullopt;
        value = ctx.ip.Text();
        break;
      case 'r':
        if (!ctx.explanation) return std::nullopt;
        value = ctx.receiver.empty() ? "unknown" : ctx.receiver;
        break;
      case 't':
        if (!ctx.explanation) return std::nullopt;
        value = std::to_string(ctx.now);
        break;
      default:
        return std::nullopt;
    }
    size_t at = 1;
    size_t keep = 0;
    bool digits = false;
    while (at < macro.size() && IsDigit(macro[at])) {
      // The digits are clamped so that a long run cannot overflow; an explicit zero, as in
      // "%{d0}", is refused.
      keep = std::min<size_t>(keep * 10 + static_cast<size_t>(macro[at] - '0'), 1000);
      digits = true;
      ++at;
    }
    if (digits && keep == 0) return std::nullopt;
    bool reverse = at < macro.size() && (macro[at] == 'r' || macro[at] == 'R');
    if (reverse) ++at;
    std::string_view delimiters = macro.substr(at);
    if (!std::all_of(delimiters.begin(), delimiters.end(),
                     [](char d) { return std::string_view(kDelimiters).find(d) != std::string_view::npos; }))
      return std::nullopt;
    std::string transformed = Transformed(value, keep, reverse, delimiters.empty() ? "." : delimiters);
    out += escape ? UrlEscaped(transformed) : transformed;
  }
  return out;
}

// ------------------------------------------------------------ the check

struct SpfCheck::Frame {
  // The domain whose record this frame evaluates; redirect= replaces it in the same frame.
  std::string domain;
  bool include = false;     // its result goes to the include term below it
  bool redirected = false;  // reached through redirect=: a missing record is an error
  bool haveRecord = false;
  // Mechanisms only, in record order; redirect= and exp= are held apart and unknown modifiers
  // dropped.
  std::vector<SpfTerm> terms;
  // Index of the term being matched; while an include's frame runs above, it stays on the include
  // term so Return can find it.
  size_t next = 0;
  std::optional<SpfTerm> redirect, exp;
};

// A null sender checks the HELO name as "postmaster@helo"; otherwise the MAIL FROM domain, with
// "postmaster" taking the place of an empty local part.
SpfCheck::SpfCheck(SpfInput input) : input_(std::move(input)) {
  if (input_.sender.empty()) {
    verdict_.identity = "helo";
    verdict_.domain = core::LowerCase(input_.helo);
    verdict_.sender = "postmaster@" + input_.helo;
  } else {
    verdict_.identity = "mailfrom";
    verdict_.domain = core::LowerCase(core::DomainOf(input_.sender));
    std::string local = core::LocalPartOf(input_.sender);
    verdict_.sender = (local.empty() ? "postmaster" : local) + "@" + core::DomainOf(input_.sender);
  }
  if (verdict_.domain.ends_with('.')) verdict_.domain.pop_back();
  // RFC 7208 4.3: a name that is not a multi-label domain has no record.
  if (!dns::AbsoluteName(verdict_.domain) || verdict_.domain.find('.') == std::string::npos) {
    Finish(SpfResult::kNone, "\"" + verdict_.domain + "\" is not a domain that can publish SPF");
    return;
  }
  auto top = std::make_unique<Frame>();
  top->domain = verdict_.domain;
  frames_.push_back(std::move(top));
  // Run asks for the first TXT lookup at once, so Wanted has a request straight after construction
  // unless the check has already finished.
  Run();
}

SpfCheck::~SpfCheck() = default;

std::optional<SpfRequest> SpfCheck::Wanted() const {
  // Nothing is handed out after the end, while nothing is asked, or while an answer is held but
  // not yet consumed.
  if (done_ || waiting_ == Waiting::kNothing || answer_) return std::nullopt;
  return request_;
}

void SpfCheck::Give(const dns::LookupResult& result) {
  // An answer arriving when nothing is asked is ignored.
  if (done_ || waiting_ == Waiting::kNothing) return;
  answer_ = result;
  Run();
}

SpfVerdict SpfCheck::Verdict() const {
  // Before the end the identity and domain are kept, but the result is temperror.
  if (done_) return verdict_;
  SpfVerdict v = verdict_;
  v.result = SpfResult::kTempError;
  v.reason = "the SPF check did not end in time";
  return v;
}

void SpfCheck::Ask(Waiting waiting, dns::LookupKind kind, std::string name) {
  waiting_ = waiting;
  request_ = {kind, std::move(name)};
  // Clearing the old answer is what lets Wanted hand out the new request.
  answer_.reset();
}

void SpfCheck::Finish(SpfResult result, std::string reason) {
  done_ = true;
  waiting_ = Waiting::kNothing;
  verdict_.result = result;
  verdict_.reason = std::move(reason);
  // Emptying the stack ends Run's loop, and done_ makes Wanted and Give inert.
  frames_.clear();
}

// Counts each include, a, mx, ptr, exists and redirect; exceeding the limit ends the check with
// permerror.
bool SpfCheck::CountDnsTerm() {
  if (++dnsTerms_ <= kSpfMaxDnsTerms) return true;
  Finish(SpfResult::kPermError, "more than 10 DNS lookups (RFC 7208 4.6.4)");
  return false;
}

// Counts answers that are permanent failures, or MX answers without records; exceeding the limit
// ends the check with permerror.
bool SpfCheck::CountVoid() {
  if (++voidLookups_ <= kSpfMaxVoidLookups) return true;
  Finish(SpfResult::kPermError, "more than 2 void DNS lookups (RFC 7208 4.6.4)");
  return false;
}

MacroContext SpfCheck::Context(const std::string& domain, bool explanation) const {
  MacroContext c;
  c.sender = verdict_.sender;
  c.domain = domain;
  c.ip = input_.ip;
  c.helo = input_.helo;
  c.receiver = input_.receiver;
  c.now = input_.now;
  c.explanation = explanation;
  return c;
}

std::optional<std::string> SpfCheck::Target(const Frame& f, const SpfTerm& term) {
  // An empty argument means the frame's own domain.
  if (term.domainArgument.empty()) return f.domain;
  std::optional<std::string> name = ExpandMacros(term.domainArgument, Context(f.domain, false));
  if (!name) {
    Finish(SpfResult::kPermError, "a macro of \"" + term.text + "\" is malformed");
    return std::nullopt;
  }
  if (name->ends_with('.')) name->pop_back();
  // RFC 7208 7.3: labels are dropped from the left until the name fits.
  while (name->size() > kMaxTargetLength) {
    size_t dot = name->find('.');
    if (dot == std::string::npos) break;
    name->erase(0, dot + 1);
  }
  return name;
}

void SpfCheck::Run() {
  while (!done_ && !frames_.empty()) {
    // Stops while a lookup is asked but unanswered; Give calls Run again once the answer is there.
    if (waiting_ != Waiting::kNothing && !answer_) return;
    if (!StepFrame(*frames_.back())) return;
  }
}

// False when the check waits for a lookup.
bool SpfCheck::StepFrame(Frame& f) {
  // The exp= lookup has been answered, so Explain finishes the check.
  if (waiting_ == Waiting::kExplanation) {
    Explain(f);
    return true;
  }
  if (!f.haveRecord) {
    if (waiting_ != Waiting::kRecord) {
      Ask(Waiting::kRecord, dns::LookupKind::kTXT, f.domain);
      return false;
    }
    dns::LookupResult r = std::move(*answer_);
    waiting_ = Waiting::kNothing;
    answer_.reset();
    std::vector<std::string> records;
    bool found = r.status == dns::Status::kFound;
    if (found)
      for (const std::string& text : r.texts)
        if (IsSpfRecord(text)) records.push_back(text);
    // A lookup that failed permanently, or one found without any SPF record, counts as missing;
    // any other failure is temperror.
    bool missing = !found ? dns::IsPermanent(r.status) : records.empty();
    if (!found && !missing) {
      Finish(SpfResult::kTempError, "the SPF record of " + f.domain + " could not be looked up: " + r.detail);
      return true;
    }
    if (missing) {
      // Only the sender's own domain, not reached through redirect=, gives none; an included or
      // redirected domain without a record is a permerror.
      if (frames_.size() == 1 && !f.redirected)
        Finish(SpfResult::kNone, f.domain + " publishes no SPF record");
      else
        Finish(SpfResult::kPermError, f.domain + " (named by " + (f.include ? "include" : "redirect") +
                                          ") publishes no SPF record");
      return true;
    }
    if (records.size() > 1) {
      Finish(SpfResult::kPermError, f.domain + " publishes more than one SPF record");
      return true;
    }
    std::string error;
    std::optional<std::vector<SpfTerm>> terms = ParseSpfRecord(records.front(), error);
    if (!terms) {
      Finish(SpfResult::kPermError, "the SPF record of " + f.domain + ": " + error);
      return true;
    }
    f.haveRecord = true;
    f.next = 0;
    f.terms.clear();
    f.redirect.reset();
    f.exp.reset();
    for (SpfTerm& term : *terms) {
      if (term.kind == SpfTerm::Kind::kRedirect) f.redirect = term;
      else if (term.kind == SpfTerm::Kind::kExp) f.exp = term;
      else if (term.kind != SpfTerm::Kind::kUnknownModifier) f.terms.push_back(std::move(term));
    }
    // RFC 7208 6.1: redirect= is ignored when the record has "all".
    if (std::any_of(f.terms.begin(), f.terms.end(), [](const SpfTerm& t) { return t.kind == SpfTerm::Kind::kAll; }))
      f.redirect.reset();
    return true;
  }
  if (f.next < f.terms.size()) {
    const SpfTerm& term = f.terms[f.next];
    size_t depth = frames_.size();
    // An include pushes a frame, so a changed depth means the new top frame runs next, and f.next
    // is not advanced so that Return can find the include.
    bool matched = Match(f, term);
    if (done_ || frames_.size() != depth) return true;
    // A lookup was asked; when it is answered, Run calls Match again with the same term and the
    // answer is consumed there.
    if (waiting_ != Waiting::kNothing) return false;
    if (matched) {
      Return(QualifierResult(term.qualifier), term.text);
      return true;
    }
    ++f.next;
    return true;
  }
  // The redirect reuses this frame: the new domain and a cleared haveRecord make the next step
  // fetch its TXT record, and redirected turns a missing record into permerror.
  if (f.redirect) {
    if (!CountDnsTerm()) return true;
    std::optional<std::string> target = Target(f, *f.redirect);
    if (!target) return true;
    f.domain = *target;
    f.redirected = true;
    f.haveRecord = false;
    return true;
  }
  // No term matched and there is no redirect.
  Return(SpfResult::kNeutral, "");
  return true;
}

// Whether the term matches; it may instead ask a lookup (waiting_ set),
// push a frame (include) or end the check.
bool SpfCheck::Match(Frame& f, const SpfTerm& term) {
  const IpAddress& ip = input_.ip;
  auto takeAnswer = [&]() {
    dns::LookupResult r = std::move(*answer_);
    answer_.reset();
    waiting_ = Waiting::kNothing;
    return r;
  };
  // A lookup's status beyond "found": false when it ended the check.
  auto missingIsVoid = [&](const dns::LookupResult& r) {
    // A permanent failure is a void lookup and no match; any other failure ends the check with
    // temperror.
    if (dns::IsPermanent(r.status)) return CountVoid();
    Finish(SpfResult::kTempError, "a lookup of \"" + term.text + "\" failed: " + r.detail);
    return false;
  };
  switch (term.kind) {
    case SpfTerm::Kind::kAll:
      return true;
    case SpfTerm::Kind::kIp4:
      // ip4 never matches an IPv6 client, and ip6 never matches an IPv4 one.
      return !ip.v6 && ip.Within(term.network, term.cidr4);
    case SpfTerm::Kind::kIp6:
      return ip.v6 && ip.Within(term.network, term.cidr6);
    case SpfTerm::Kind::kPtr:
      // Deprecated (RFC 7208 5.5); counted, and never taken as a match here.
      CountDnsTerm();
      return false;
    case SpfTerm::Kind::kInclude: {
      if (!CountDnsTerm()) return false;
      std::optional<std::string> target = Target(f, term);
      if (!target) return false;
      auto inner = std::make_unique<Frame>();
      inner->domain = *target;
      inner->include = true;
      frames_.push_back(std::move(inner));
      return false;
    }
    case SpfTerm::Kind::kA:
    case SpfTerm::Kind::kExists: {
      bool exists = term.kind == SpfTerm::Kind::kExists;
      Waiting kind = exists ? Waiting::kExists : Waiting::kAddress;
      if (waiting_ != kind) {
        if (!CountDnsTerm()) return false;
        std::optional<std::string> target = Target(f, term);
        if (!target) return false;
        // exists always asks for A records; a asks for A or AAAA by the client's family.
        Ask(kind, exists || !ip.v6 ? dns::LookupKind::kA : dns::LookupKind::kAAAA, *target);
        return false;
      }
      dns::LookupResult r = takeAnswer();
      // No match either way; the void count or the temperror may also have ended the check.
      if (r.status != dns::Status::kFound) return missingIsVoid(r) && false;
      // exists matches on any A record at all.
      if (exists) return !r.addresses.empty();
      if (ip.v6)
        return std::any_of(r.addresses6.begin(), r.addresses6.end(), [&](const auto& a) {
          IpAddress x;
          x.v6 = true;
          x.bytes = a;
          return ip.Within(x, term.cidr6);
        });
      return std::any_of(r.addresses.begin(), r.addresses.end(),
                         [&](const auto& a) { return ip.Within(IpAddress::V4(a), term.cidr4); });
    }
    case SpfTerm::Kind::kMx: {
      if (waiting_ == Waiting::kExchangerAddress) {
        // The answer for one exchanger's AAAA lookup; only its addresses are scanned, not its
        // status, and the next exchanger is asked until one matches or none remain.
        dns::LookupResult r = takeAnswer();
        for (const auto& a : r.addresses6) {
          IpAddress x;
          x.v6 = true;
          x.bytes = a;
          if (ip.Within(x, term.cidr6)) return true;
        }
        if (exchangerHosts_.empty()) return false;
        Ask(Waiting::kExchangerAddress, dns::LookupKind::kAAAA, exchangerHosts_.front());
        exchangerHosts_.erase(exchangerHosts_.begin());
        return false;
      }
      if (waiting_ != Waiting::kExchangers) {
        if (!CountDnsTerm()) return false;
        std::optional<std::string> target = Target(f, term);
        if (!target) return false;
        Ask(Waiting::kExchangers, dns::LookupKind::kMailExchangers, *target);
        return false;
      }
      dns::LookupResult r = takeAnswer();
      // A null MX is no match and is not counted as void.
      if (r.status == dns::Status::kNullMX) return false;
      if (r.status != dns::Status::kFound) return missingIsVoid(r) && false;
      // No MX records: SPF takes no implicit exchanger (RFC 7208 5.4).
      if (r.implicitMX) return CountVoid() && false;
      // At most kSpfMaxExchangers exchangers are considered.
      size_t count = std::min(r.exchangers.Count(), kSpfMaxExchangers);
      // IPv4 addresses come with the MX answer, so an IPv4 client is matched without further
      // lookups.
      if (!ip.v6) {
        for (size_t i = 0; i < count; ++i)
          for (const auto& a : r.exchangers.Items(i).Addresses)
            if (ip.Within(IpAddress::V4(a), term.cidr4)) return true;
        return false;
      }
      // An IPv6 client needs each exchanger's AAAA looked up in turn, so their names are queued
      // here.
      exchangerHosts_.clear();
      for (size_t i = 0; i < count; ++i) exchangerHosts_.push_back(r.exchangers.Items(i).HostName);
      if (exchangerHosts_.empty()) return false;
      Ask(Waiting::kExchangerAddress, dns::LookupKind::kAAAA, exchangerHosts_.front());
      exchangerHosts_.erase(exchangerHosts_.begin());
      return false;
    }
    default:
      return false;
  }
}

// The result of the frame on top: the check's when it is the last, else
// the outcome of the include term of the frame below.
void SpfCheck::Return(SpfResult result, std::string mechanism) {
  if (frames_.size() == 1) {
    verdict_.mechanism = mechanism;
    // For the bottom frame the matched mechanism is recorded, and a fail first goes through
    // Explain to fetch the exp= text.
    std::string how = mechanism.empty() ? "no mechanism matched" : "\"" + mechanism + "\" matched";
    if (result == SpfResult::kFail) {
      Explain(*frames_.back());
      return;
    }
    Finish(result, how);
    return;
  }
  frames_.pop_back();
  Frame& below = *frames_.back();
  // Still the include term, because StepFrame did not advance next when it pushed the frame.
  const SpfTerm& include = below.terms[below.next];
  switch (result) {
    case SpfResult::kPass:
      // The include matches with its own qualifier, and the result passes down again: "-include:x"
      // whose record passes becomes fail for the frame below.
      Return(QualifierResult(include.qualifier), include.text);
      return;
    case SpfResult::kTempError:
      Finish(SpfResult::kTempError, "\"" + include.text + "\" ended in temperror");
      return;
    case SpfResult::kPermError:
    case SpfResult::kNone:
      Finish(SpfResult::kPermError, "\"" + include.text + "\" ended in " + SpfResultName(result));
      return;
    default:
      // Run then continues with the next term of the frame below.
      ++below.next;  // fail, softfail, neutral: no match
  }
}

// Runs in two steps: the first asks for the TXT record at the expanded exp= domain, and the
// second, once answered, expands that text with the explanation context (spaces and the c, r and t
// macros allowed) and finishes with fail.
void SpfCheck::Explain(Frame& f) {
  std::string how = "\"" + verdict_.mechanism + "\" matched";
  std::string standard = verdict_.domain + " does not allow " + input_.ip.Text() + " to send its mail";
  if (waiting_ == Waiting::kExplanation) {
    dns::LookupResult r = std::move(*answer_);
    std::optional<std::string> text;
    // Only a single TXT string is used; anything else, or a malformed macro, falls back to the
    // standard text.
    if (r.status == dns::Status::kFound && r.texts.size() == 1) text = ExpandMacros(r.texts[0], Context(f.domain, true));
    verdict_.explanation = text ? *text : standard;
    Finish(SpfResult::kFail, how);
    return;
  }
  std::optional<std::string> target;
  // Without exp=, or with a malformed domain, the standard text is used and no lookup is made.
  if (f.exp) target = ExpandMacros(f.exp->domainArgument, Context(f.domain, false));
  if (!target) {
    verdict_.explanation = standard;
    Finish(SpfResult::kFail, how);
    return;
  }
  Ask(Waiting::kExplanation, dns::LookupKind::kTXT, *target);
}

}  // namespace mailauth
