// kestctl verbs of mail authentication: the DKIM keys of the hosted
// domains, the DNS records to publish, and the checks an operator runs by
// hand, asking the configured DNS server as the server itself would. These
// are tools: they wait for their lookups.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "core/AddressList.h"
#include "core/Config.h"
#include "core/TextUtil.h"
#include "dns/Resolver.h"
#include "mailauth/AuthResults.h"
#include "mailauth/DkimKeys.h"
#include "mailauth/DnsRecords.h"
#include "mailauth/MessageCheck.h"
#include "mailauth/PublicSuffix.h"
#include "mailbox/MailBox.h"
#include "mailbox/MailBoxAdmin.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Net.h"
#include "platform/Process.h"
#include "tools/Verbs.h"

namespace kestctl {
namespace {

// Program name whose configuration file ServerConfig looks for in kestctl's own directory.
constexpr char kServerProgram[] = "kest";
// Exit status of doctor when nothing was found wrong but at least one check could not be made;
// kept apart from kExitOk and kExitFailure.
constexpr int kExitUnknown = 3;
using mailauth::AbsoluteName;
using mailauth::kDmarcRecordToPublish;
using mailauth::kMxPreference;
using mailauth::kSpfRecordToPublish;

// Copies a view into an owned string, for the places that need c_str() or a file path.
std::string Text(std::string_view view) { return std::string(view); }

// The server's configuration beside kestctl (host name, listen addresses,
// gateway); the defaults when there is none.
const core::TConfig* ServerConfig() {
  // Cached for the whole process: tried makes the load happen at most once, so after a failed load
  // every later call returns null without retrying.
  static std::unique_ptr<core::TConfig> config;
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::string dir = platform::ExecutableDir();
    // Any std::exception from the TConfig constructor leaves config null, and callers fall back to
    // defaults; the lambda discards every message passed to it.
    try {
      config = std::make_unique<core::TConfig>(dir + core::ConfigFileName(dir + kServerProgram), dir, GetCaps(),
                                               [](const std::string&) {});
    } catch (const std::exception&) {
    }
  }
  return config.get();
}

dns::ResolverOptions DnsOptions() {
  const core::TConfig* config = ServerConfig();
  dns::ResolverOptions options = dns::DefaultResolverOptions();
  // With no configuration, an empty SocketAddress is passed, leaving the choice of server to
  // DnsServerAddress.
  options.server = dns::DnsServerAddress(config ? config->Gateway() : platform::SocketAddress{});
  return options;
}

mailauth::DkimKeyStore KeyStore() {
  // Each call builds a new store over the DKIM directory inside the mailbox store directory.
  return mailauth::DkimKeyStore(mailauth::DkimKeyDirectory(mailbox::admin::StoreDirectory()));
}

std::string HostName() {
  // Called only so that the single attempt to load the configuration has happened before
  // core::Settings is read.
  ServerConfig();
  return core::Settings.serverHostName;
}

// Lowercases and drops one trailing dot, so "Example.COM." becomes "example.com"; a second
// trailing dot would stay.
std::string LowerDomain(std::string_view domain) {
  std::string d = core::LowerCase(domain);
  if (d.ends_with('.')) d.pop_back();
  return d;
}

// The verb's one argument, a domain name (hosted here when asked);
// nullopt with the exit status set and the reason said otherwise.
std::optional<std::string> DomainArgument(const Arguments& arguments, const Verb& verb, bool hosted, int& exit) {
  // Failures return nullopt and report through exit: UsageError's status for a wrong count,
  // kExitUsage for a bad name, kExitFailure for a name that is not hosted.
  if (arguments.size() != 1) {
    exit = UsageError(verb);
    return std::nullopt;
  }
  std::string domain = LowerDomain(arguments[0]);
  if (!mailauth::UsableDomainName(domain)) {
    std::fprintf(stderr, "kestctl: \"%s\" is not a domain name\n", domain.c_str());
    exit = kExitUsage;
    return std::nullopt;
  }
  // The hosted check runs only when asked for, after the name is known to be usable.
  if (hosted && DomainNameToIndex(domain.c_str()) < 0) {
    std::fprintf(stderr, "kestctl: %s is not a hosted domain\n", domain.c_str());
    exit = kExitFailure;
    return std::nullopt;
  }
  return domain;
}

// One zone-file TXT line per key, with the selector's record name made absolute and the record
// text quoted by TxtRecordData.
void PrintKeyRecords(const std::string& domain, const std::vector<mailauth::PublishedKey>& keys) {
  for (const mailauth::PublishedKey& key : keys)
    std::printf("%s\tIN\tTXT\t%s\n", AbsoluteName(mailauth::KeyRecordName(key.selector, domain)).c_str(),
                mailauth::TxtRecordData(mailauth::KeyRecordText(key)).c_str());
}

// ------------------------------------------------------------ dkim

int DkimRotate(const Arguments& arguments);
// Declared ahead so the Verb constants below can hold these functions before their bodies appear.
int DkimOff(const Arguments& arguments);
int DkimOn(const Arguments& arguments);
int DkimVerify(const Arguments& arguments);
int DnsRecords(const Arguments& arguments);
int SpfCheckVerb(const Arguments& arguments);
int Doctor(const Arguments& arguments);

const Verb kDkimRotate{"dkim", "rotate", "DOMAIN", "make new DKIM keys for a domain and sign with them", DkimRotate};
const Verb kDkimOff{"dkim", "off", "DOMAIN", "stop signing a domain's mail", DkimOff};
const Verb kDkimOn{"dkim", "on", "DOMAIN", "sign a domain's mail again", DkimOn};
const Verb kDkimVerify{"dkim", "verify", "FILE",
                       "check a stored message's DKIM signatures, SPF and DMARC as received", DkimVerify};
const Verb kDnsRecords{"dns", "records", "DOMAIN", "print the DNS records to publish for a domain", DnsRecords};
const Verb kSpfCheck{"spf", "check", "IP HELO SENDER", "the SPF result for a client and sender (SENDER <> for none)",
                     SpfCheckVerb};
const Verb kDoctor{"", "doctor", "DOMAIN", "compare what DNS publishes for a domain with what it should", Doctor};

// Constructing this object is where all seven verbs are handed to VerbRegistration.
const VerbRegistration kMailAuthVerbs{kDkimRotate, kDkimOff, kDkimOn, kDkimVerify, kDnsRecords, kSpfCheck, kDoctor};

int DkimRotate(const Arguments& arguments) {
  int exit = kExitOk;
  // Rotating needs a hosted domain, unlike dkim on and off.
  std::optional<std::string> domain = DomainArgument(arguments, kDkimRotate, true, exit);
  if (!domain) return exit;
  mailauth::DkimKeyStore keys = KeyStore();
  std::string error;
  // The current Unix time is passed to Rotate; on failure the store's own error text is printed
  // and nothing is listed.
  if (!keys.Rotate(*domain, platform::UnixTime(), error)) {
    std::fprintf(stderr, "kestctl: %s\n", error.c_str());
    return kExitFailure;
  }
  std::printf("new DKIM keys for %s; publish these records (the old ones may stay until mail signed with them "
              "has arrived):\n",
              domain->c_str());
  // Lists the keys that are active after the rotation, which are the records the operator must
  // publish.
  PrintKeyRecords(*domain, keys.ActiveKeys(*domain));
  return kExitOk;
}

int SetSigning(const Arguments& arguments, const Verb& verb, bool on) {
  int exit = kExitOk;
  // Passing false means signing can be switched for a domain that is not, or no longer, hosted.
  std::optional<std::string> domain = DomainArgument(arguments, verb, false, exit);
  if (!domain) return exit;
  std::string error;
  if (!KeyStore().SetSigning(*domain, on, error)) {
    std::fprintf(stderr, "kestctl: %s\n", error.c_str());
    return kExitFailure;
  }
  std::printf("DKIM signing %s for %s\n", on ? "on" : "off", domain->c_str());
  return kExitOk;
}

int DkimOff(const Arguments& arguments) { return SetSigning(arguments, kDkimOff, false); }
int DkimOn(const Arguments& arguments) { return SetSigning(arguments, kDkimOn, true); }

// The envelope of a message stored by this server: the Return-Path line,
// and the peer and HELO name of the Received line it wrote.
struct StoredEnvelope {
  // True only when both a Return-Path with angle brackets and a Received line of the expected
  // shape were seen.
  bool found = false;
  std::string sender, ip, helo;
};

StoredEnvelope EnvelopeOf(std::string_view header) {
  StoredEnvelope e;
  bool returnPath = false, received = false;
  for (const mailauth::HeaderField& field : mailauth::SplitHeader(header)) {
    std::string value = mailauth::Unfold(mailauth::FieldValue(field));
    if (!returnPath && core::EqualsNoCase(field.name, "Return-Path")) {
      size_t open = value.find('<'), close = value.find('>');
      if (open != std::string::npos && close != std::string::npos && close > open) {
        e.sender = value.substr(open + 1, close - open - 1);
        returnPath = true;
      }
    } else if (!received && core::EqualsNoCase(field.name, "Received")) {
      size_t open = value.find("(["), close = value.find("] helo=");
      // A Received line without "([" before "] helo=" is skipped, so a later Received line can
      // still match.
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      e.ip = value.substr(open + 2, close - open - 2);
      size_t end = value.find(')', close);
      // With no closing parenthesis the HELO name runs to the end of the unfolded value.
      e.helo = value.substr(close + 7, end == std::string::npos ? std::string::npos : end - close - 7);
      received = true;
    }
  }
  e.found = returnPath && received;
  return e;
}

int DkimVerify(const Arguments& arguments) {
  if (arguments.size() != 1) return UsageError(kDkimVerify);
  std::ifstream in(Text(arguments[0]), std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "kestctl: cannot read %s\n", Text(arguments[0]).c_str());
    return kExitFailure;
  }
  // Reads the whole file as bytes, so CRLF line ends are kept for the header split and the checks.
  std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A problem loading the public suffix list is printed, but the checks still run.
  if (std::string problem = mailauth::LoadPublicSuffixes(); !problem.empty())
    std::fprintf(stderr, "kestctl: %s\n", problem.c_str());
  // The header ends at the first empty line; blank+2 keeps the CRLF that ends the last field, and
  // with no empty line the whole message is treated as header.
  size_t blank = message.find("\r\n\r\n");
  StoredEnvelope envelope = EnvelopeOf(std::string_view(message).substr(0, blank == std::string::npos ? message.size() : blank + 2));
  mailauth::CheckInput input;
  input.now = platform::UnixTime();
  input.receiver = HostName();
  // An address that does not parse is treated like a missing envelope, so SPF is reported as none.
  std::optional<mailauth::IpAddress> ip = envelope.found ? mailauth::IpAddress::Parse(envelope.ip) : std::nullopt;
  if (ip) {
    input.ip = *ip;
    input.helo = envelope.helo;
    input.sender = envelope.sender;
  } else {
    // Without an envelope there is nothing for SPF to check: a name that
    // cannot publish SPF gives "none".
    input.helo = "[unknown]";
  }
  mailauth::MessageCheck check(input);
  check.FeedPlain(message);
  // These lookups block until each answer arrives, asking the configured DNS server.
  mailauth::BlockingLookups lookups(DnsOptions());
  mailauth::CheckVerdict verdict = mailauth::RunChecks(check, lookups);
  // With no signatures the loop below prints nothing, so this line stands in for it.
  if (verdict.dkim.empty()) std::printf("dkim=none (the message carries no signature)\n");
  for (const mailauth::DkimOutcome& d : verdict.dkim) {
    std::printf("dkim=%s d=%s s=%s a=%s", mailauth::DkimResultName(d.result), d.domain.c_str(), d.selector.c_str(),
                d.algorithm.c_str());
    if (d.keyBits) std::printf(" (%d-bit key)", d.keyBits);
    if (!d.reason.empty()) std::printf(" (%s)", d.reason.c_str());
    std::printf("\n");
  }
  if (ip)
    std::printf("spf=%s %s=%s (%s)\n", mailauth::SpfResultName(verdict.spf.result), verdict.spf.identity.c_str(),
                verdict.spf.identity == "helo" ? verdict.spf.domain.c_str() : verdict.spf.sender.c_str(),
                verdict.spf.reason.c_str());
  else
    std::printf("spf=none (the message has no Return-Path and Received line of this server)\n");
  std::printf("dmarc=%s", mailauth::DmarcResultName(verdict.dmarc.result));
  if (!verdict.dmarc.fromDomain.empty()) std::printf(" header.from=%s", verdict.dmarc.fromDomain.c_str());
  // Policy and disposition are printed only when a policy domain was found.
  if (!verdict.dmarc.policyDomain.empty())
    std::printf(" p=%s disposition=%s", mailauth::DmarcPolicyName(verdict.dmarc.policy),
                mailauth::DmarcPolicyName(verdict.dmarc.disposition));
  std::printf(" (%s)\n", verdict.dmarc.reason.c_str());
  // Returns kExitOk whatever the verdicts were; only unreadable input or a wrong argument count
  // fails.
  return kExitOk;
}

// ------------------------------------------------------------ DNS records

int DnsRecords(const Arguments& arguments) {
  int exit = kExitOk;
  std::optional<std::string> domain = DomainArgument(arguments, kDnsRecords, true, exit);
  if (!domain) return exit;
  mailauth::DkimKeyStore keys = KeyStore();
  // A domain must be hosted here; the records are built from the domain, this host's name and its
  // DKIM keys.
  std::fputs(mailauth::ZoneRecords(mailauth::RecordsOf(*domain, HostName(), keys)).c_str(), stdout);
  return kExitOk;
}

// ------------------------------------------------------------ SPF by hand

int SpfCheckVerb(const Arguments& arguments) {
  if (arguments.size() != 3) return UsageError(kSpfCheck);
  std::optional<mailauth::IpAddress> ip = mailauth::IpAddress::Parse(arguments[0]);
  if (!ip) {
    std::fprintf(stderr, "kestctl: \"%s\" is not an IP address\n", Text(arguments[0]).c_str());
    return kExitUsage;
  }
  std::string sender = Text(arguments[2]);
  // "<>" becomes the empty sender, "<a@b>" is stripped to "a@b", and a bare "a@b" stays as given.
  if (sender == "<>") sender.clear();
  if (sender.size() >= 2 && sender.front() == '<' && sender.back() == '>') sender = sender.substr(1, sender.size() - 2);
  mailauth::BlockingLookups lookups(DnsOptions());
  mailauth::SpfVerdict v =
      mailauth::RunSpf(mailauth::SpfInput{*ip, Text(arguments[1]), sender, HostName(), platform::UnixTime()}, lookups);
  std::printf("spf=%s\n", mailauth::SpfResultName(v.result));
  std::printf("identity: %s %s (domain %s)\n", v.identity.c_str(), v.sender.c_str(), v.domain.c_str());
  std::printf("reason: %s\n", v.reason.c_str());
  if (!v.explanation.empty()) std::printf("explanation: %s\n", v.explanation.c_str());
  // Returns kExitOk whatever the SPF result was.
  return kExitOk;
}

// ------------------------------------------------------------ doctor

enum class Finding { kOk, kProblem, kUnknown };

// Counts problems and unknowns as each finding is printed, so Doctor can pick its summary and exit
// status.
struct DoctorReport {
  int problems = 0;
  int unknown = 0;
  void Say(Finding finding, const char* what, const std::string& text) {
    const char* word = finding == Finding::kOk ? "ok" : finding == Finding::kProblem ? "PROBLEM" : "unknown";
    if (finding == Finding::kProblem) ++problems;
    if (finding == Finding::kUnknown) ++unknown;
    // Prints the check name and verdict word in padded columns, then the text.
    std::printf("%-6s %-8s %s\n", what, word, text.c_str());
  }
};

// A lookup that neither found records nor ended with a permanent status is unknown; permanent
// failures fall through and are judged as missing records.
bool DnsFailed(const dns::LookupResult& r) { return r.status != dns::Status::kFound && !dns::IsPermanent(r.status); }

std::string FailureText(const dns::LookupResult& r) { return "the DNS server did not answer: " + r.detail; }

void DoctorMx(DoctorReport& report, mailauth::BlockingLookups& dns, const std::string& domain, const std::string& host) {
  dns::LookupResult mx = dns.Lookup(dns::LookupKind::kMailExchangers, domain);
  if (DnsFailed(mx)) return report.Say(Finding::kUnknown, "MX", FailureText(mx));
  // An implicit MX, meaning no MX record was published, counts as no MX.
  if (mx.status != dns::Status::kFound || mx.implicitMX)
    return report.Say(Finding::kProblem, "MX", domain + " has no MX record; publish: " + AbsoluteName(domain) + " IN MX " +
                                                   std::to_string(kMxPreference) + " " + AbsoluteName(host));
  std::string names;
  for (size_t i = 0; i < mx.exchangers.Count(); ++i) {
    const std::string& name = mx.exchangers.Items(i).HostName;
    // The first exchanger naming this host, compared in its absolute form, ends the check as ok.
    if (dns::SameName(name, AbsoluteName(host))) return report.Say(Finding::kOk, "MX", domain + " names " + host);
    names += (names.empty() ? "" : ", ") + name;
  }
  report.Say(Finding::kProblem, "MX", domain + " names " + names + ", not this host (" + host + ")");
}

void DoctorSpf(DoctorReport& report, mailauth::BlockingLookups& dns, const std::string& domain,
               const std::vector<std::string>& addresses) {
  dns::LookupResult txt = dns.Lookup(dns::LookupKind::kTXT, domain);
  if (DnsFailed(txt)) return report.Say(Finding::kUnknown, "SPF", FailureText(txt));
  int records = 0;
  // Counts the TXT strings that are SPF records, each adding 0 or 1.
  for (const std::string& text : txt.texts) records += mailauth::IsSpfRecord(text);
  if (records == 0)
    return report.Say(Finding::kProblem, "SPF", domain + " publishes no SPF record; publish: \"" + kSpfRecordToPublish + "\"");
  if (addresses.empty()) return report.Say(Finding::kUnknown, "SPF", "this host's address is not known");
  for (const std::string& address : addresses) {
    // For each address, SPF is run as if this host sent mail with HELO its own name and sender
    // postmaster@domain; the first temperror or non-pass result ends the check.
    mailauth::SpfVerdict v = mailauth::RunSpf(
        mailauth::SpfInput{*mailauth::IpAddress::Parse(address), HostName(), "postmaster@" + domain, HostName(),
                           platform::UnixTime()},
        dns);
    if (v.result == mailauth::SpfResult::kTempError) return report.Say(Finding::kUnknown, "SPF", v.reason);
    if (v.result != mailauth::SpfResult::kPass)
      return report.Say(Finding::kProblem, "SPF",
                        std::string("mail from ") + address + " gets spf=" + mailauth::SpfResultName(v.result) + " (" +
                            v.reason + "); publish: \"" + kSpfRecordToPublish + "\"");
  }
  report.Say(Finding::kOk, "SPF", "this host's mail passes SPF");
}

void DoctorDkim(DoctorReport& report, mailauth::BlockingLookups& dns, const std::string& domain) {
  mailauth::DkimKeyStore keys = KeyStore();
  std::vector<mailauth::PublishedKey> published = keys.ActiveKeys(domain);
  // With no active keys the domain's DNS is not looked up at all.
  if (published.empty())
    return report.Say(Finding::kProblem, "DKIM", "no keys: kestctl dkim rotate " + domain);
  for (const mailauth::PublishedKey& key : published) {
    std::string name = mailauth::KeyRecordName(key.selector, domain);
    dns::LookupResult txt = dns.Lookup(dns::LookupKind::kTXT, name);
    // A failed lookup is reported for this selector alone and the loop goes on to the next key.
    if (DnsFailed(txt)) {
      report.Say(Finding::kUnknown, "DKIM", name + ": " + FailureText(txt));
      continue;
    }
    bool same = false, other = false;
    for (const std::string& text : txt.texts) {
      std::string error;
      // A TXT string that does not parse as a key is ignored and counts as neither this key nor
      // another.
      std::optional<mailauth::DkimKey> k = mailauth::ParseDkimKey(text, error);
      if (!k) continue;
      std::optional<std::string> ours = mailauth::DecodeFoldedBase64(key.publicKey);
      (ours && k->publicKey == *ours && k->type == key.type ? same : other) = true;
    }
    // A match is ok even when another key is published at the same name.
    if (same)
      report.Say(Finding::kOk, "DKIM", name + " publishes this server's key");
    else
      report.Say(Finding::kProblem, "DKIM",
                 name + (other ? " publishes another key" : " publishes no key") + "; see kestctl dns records " + domain);
  }
}

void DoctorDmarc(DoctorReport& report, mailauth::BlockingLookups& dns, const std::string& domain) {
  dns::LookupResult txt = dns.Lookup(dns::LookupKind::kTXT, "_dmarc." + domain);
  if (DnsFailed(txt)) return report.Say(Finding::kUnknown, "DMARC", FailureText(txt));
  std::vector<std::string> records;
  for (const std::string& text : txt.texts)
    if (mailauth::IsDmarcRecord(text)) records.push_back(text);
  if (records.empty())
    return report.Say(Finding::kProblem, "DMARC", "_dmarc." + domain + " publishes no DMARC record; publish: \"" +
                                                      kDmarcRecordToPublish + "\"");
  // More than one DMARC record is a problem before any of them is parsed.
  if (records.size() > 1) return report.Say(Finding::kProblem, "DMARC", "_dmarc." + domain + " publishes more than one record");
  std::string error;
  std::optional<mailauth::DmarcRecord> record = mailauth::ParseDmarcRecord(records.front(), error);
  if (!record) return report.Say(Finding::kProblem, "DMARC", "_dmarc." + domain + ": " + error);
  report.Say(Finding::kOk, "DMARC", std::string("policy p=") + mailauth::DmarcPolicyName(record->policy));
}

void DoctorPtr(DoctorReport& report, mailauth::BlockingLookups& dns, const std::vector<std::string>& addresses,
               const std::string& host) {
  if (addresses.empty()) return report.Say(Finding::kUnknown, "PTR", "this host's outbound address is not known");
  // Only the first known address is checked.
  const std::string& address = addresses.front();
  // The reversed address is looked up under in-addr.arpa.
  std::string name = mailauth::IpAddress::Parse(address)->ReversedName() + ".in-addr.arpa";
  dns::LookupResult ptr = dns.Lookup(dns::LookupKind::kPTR, name);
  if (DnsFailed(ptr)) return report.Say(Finding::kUnknown, "PTR", FailureText(ptr));
  // Any PTR name equal to the absolute host name is ok.
  for (const std::string& target : ptr.hosts)
    if (dns::SameName(target, AbsoluteName(host))) return report.Say(Finding::kOk, "PTR", address + " is " + host);
  report.Say(Finding::kProblem, "PTR",
             address + (ptr.hosts.empty() ? " has no PTR record" : " is " + ptr.hosts.front()) + ", not " + host +
                 " (ask the address's provider to set it)");
}

int Doctor(const Arguments& arguments) {
  int exit = kExitOk;
  std::optional<std::string> argument = DomainArgument(arguments, kDoctor, false, exit);
  if (!argument) return exit;
  const std::string& domain = *argument;
  std::string host = HostName();
  std::vector<std::string> addresses = mailauth::MailHostAddresses();
  mailauth::BlockingLookups dns(DnsOptions());
  DoctorReport report;
  // The checks run in this order, each printing one or more lines, and all share the same blocking
  // lookups.
  DoctorMx(report, dns, domain, host);
  DoctorSpf(report, dns, domain, addresses);
  DoctorDkim(report, dns, domain);
  DoctorDmarc(report, dns, domain);
  DoctorPtr(report, dns, addresses, host);
  if (report.problems)
    std::printf("%d problem(s): kestctl dns records %s prints what to publish\n", report.problems, domain.c_str());
  else if (report.unknown)
    std::printf("no problem found, but %d check(s) could not be made\n", report.unknown);
  else
    std::printf("everything %s publishes is as it should be\n", domain.c_str());
  // Problems take precedence: any problem gives kExitFailure, otherwise any unknown gives
  // kExitUnknown, otherwise kExitOk.
  return report.problems ? kExitFailure : report.unknown ? kExitUnknown : kExitOk;
}

}  // namespace

// Outside the unnamed namespace so other code can call it; an unusable name returns kExitOk
// without doing anything, and a message is printed only when EnsureKeys reports through made that
// new keys were created.
int MakeDomainKeys(const std::string& name) {
  std::string domain = LowerDomain(name);
  if (!mailauth::UsableDomainName(domain)) return kExitOk;
  mailauth::DkimKeyStore keys = KeyStore();
  std::string error;
  bool made = false;
  if (!keys.EnsureKeys(domain, platform::UnixTime(), error, made)) {
    std::fprintf(stderr, "kestctl: DKIM keys not made: %s\n", error.c_str());
    return kExitFailure;
  }
  if (made) std::printf("made DKIM keys for %s; publish the records: kestctl dns records %s\n", domain.c_str(), domain.c_str());
  return kExitOk;
}

}  // namespace kestctl
