// kestctl verbs for domains and mailboxes, working directly on the mailbox
// store (the same directory the server uses).
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>

#include "mailbox/MailBoxAdmin.h"
#include "tools/Verbs.h"

namespace kestctl {
namespace {

using mailbox::admin::Result;

// These options are read only after the two positional arguments of "mailbox add".
constexpr std::string_view kQuotaOption = "--quota";
constexpr std::string_view kAliasOption = "--alias";

// Copies the view so that printf gets a NUL-terminated string; a string_view carries no
// terminator.
std::string Text(std::string_view view) { return std::string(view); }

// Returns kExitOk so that Report's callers can return its result directly.
int Done(const char* what, std::string_view name) {
  std::printf("%s %s\n", what, Text(name).c_str());
  return kExitOk;
}

// For kStoreError it also prints the store directory, or "cannot be opened" when StoreDirectory
// returns an empty string.
int Failed(const char* action, std::string_view name, Result result) {
  std::fprintf(stderr, "kestctl: cannot %s %s: %s\n", action, Text(name).c_str(),
               mailbox::admin::ResultText(result));
  if (result == Result::kStoreError) {
    const std::string dir = mailbox::admin::StoreDirectory();
    std::fprintf(stderr, "kestctl: mailbox store: %s\n",
                 dir.empty() ? "cannot be opened" : dir.c_str());
  }
  return kExitFailure;
}

int Report(Result result, const char* done, const char* action, std::string_view name) {
  return result == Result::kOk ? Done(done, name) : Failed(action, name, result);
}

std::string LoginText(const mailbox::admin::MailBoxSummary& mailbox) {
  if (mailbox.lastLoginTime == 0) return "never";
  const time_t when = static_cast<time_t>(mailbox.lastLoginTime);
  struct tm local {};
  ::localtime_r(&when, &local);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d from %u.%u.%u.%u",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, mailbox.lastFrom[0], mailbox.lastFrom[1], mailbox.lastFrom[2],
                mailbox.lastFrom[3]);
  return text;
}

// The whole text must parse. "12k" fails because parsing stops early, "" fails with an error, "-5"
// fails the value >= 0 check, and an int64 overflow fails with result_out_of_range.
bool ParseBytes(std::string_view text, int64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// Declared ahead so that the Verb objects below can name them, while each function can in turn
// pass its own Verb to UsageError.
int DomainAdd(const Arguments& arguments);
int DomainDelete(const Arguments& arguments);
int DomainList(const Arguments& arguments);
int MailBoxAdd(const Arguments& arguments);
int MailBoxDelete(const Arguments& arguments);
int MailBoxPassword(const Arguments& arguments);
int MailBoxList(const Arguments& arguments);

// Each Verb is both registered and passed to UsageError, so the usage text printed on an error
// matches the registered one.
const Verb kDomainAdd{"domain", "add", "NAME", "add a local domain", DomainAdd};
const Verb kDomainDelete{"domain", "del", "NAME", "delete a domain, its mailboxes and their mail",
                         DomainDelete};
const Verb kDomainList{"domain", "list", "", "list the local domains", DomainList};
const Verb kMailBoxAdd{"mailbox", "add",
                       "USER@DOMAIN PASSWORD [--quota BYTES] [--alias NAME[,NAME...]]",
                       "add a mailbox", MailBoxAdd};
const Verb kMailBoxDelete{"mailbox", "del", "USER@DOMAIN", "delete a mailbox and its mail",
                          MailBoxDelete};
const Verb kMailBoxPassword{"mailbox", "passwd", "USER@DOMAIN PASSWORD", "set a mailbox's password",
                            MailBoxPassword};
const Verb kMailBoxList{"mailbox", "list", "DOMAIN",
                        "list a domain's mailboxes with size, messages and last login",
                        MailBoxList};

const VerbRegistration kStoreVerbs{kDomainAdd,     kDomainDelete,    kDomainList, kMailBoxAdd,
                                   kMailBoxDelete, kMailBoxPassword, kMailBoxList};

int DomainAdd(const Arguments& arguments) {
  if (arguments.size() != 1) return UsageError(kDomainAdd);
  int added = Report(mailbox::admin::AddDomain(arguments[0]), "added domain", "add domain", arguments[0]);
  // The domain's keys are made only after a successful add, and MakeDomainKeys' result becomes the
  // exit code. A failed add returns its own failure.
  return added == kExitOk ? MakeDomainKeys(Text(arguments[0])) : added;
}

int DomainDelete(const Arguments& arguments) {
  if (arguments.size() != 1) return UsageError(kDomainDelete);
  return Report(mailbox::admin::DeleteDomain(arguments[0]), "deleted domain", "delete domain",
                arguments[0]);
}

int DomainList(const Arguments& arguments) {
  if (!arguments.empty()) return UsageError(kDomainList);
  std::vector<mailbox::admin::DomainSummary> domains;
  const Result result = mailbox::admin::ListDomains(domains);
  if (result != Result::kOk) return Failed("list", "domains", result);
  // The column widths here match the row format below: a 40-wide name and a 9-wide count.
  std::printf("%-40s %9s  %s\n", "DOMAIN", "MAILBOXES", "DEFAULT");
  for (const auto& domain : domains) {
    std::printf("%-40s %9d  %s\n", domain.name.c_str(), domain.mailBoxCount,
                domain.isDefault ? "yes" : "");
  }
  return kExitOk;
}

int MailBoxAdd(const Arguments& arguments) {
  // The address and password come first. The options that follow are read in pairs starting at
  // index 2.
  if (arguments.size() < 2) return UsageError(kMailBoxAdd);
  int64_t quota = 0;
  std::string aliases;
  // Example: `a@b pw --quota 1000 --alias x --alias y,z` gives quota 1000 and aliases "x,y,z". A
  // repeated --quota keeps the last value, and a quota left at 0 means no quota.
  for (size_t i = 2; i < arguments.size(); i += 2) {
    // An option with no value after it is a usage error, as is any unknown option.
    if (i + 1 >= arguments.size()) return UsageError(kMailBoxAdd);
    if (arguments[i] == kQuotaOption) {
      if (!ParseBytes(arguments[i + 1], quota)) {
        std::fprintf(stderr, "kestctl: invalid quota \"%s\" (bytes, 0 = none)\n",
                     Text(arguments[i + 1]).c_str());
        return kExitUsage;
      }
    } else if (arguments[i] == kAliasOption) {
      if (!aliases.empty()) aliases += ',';
      aliases += arguments[i + 1];
    } else {
      return UsageError(kMailBoxAdd);
    }
  }
  // Only the address appears in the success and failure messages; the password is never printed.
  return Report(mailbox::admin::AddMailBox(arguments[0], arguments[1], quota, aliases),
                "added mailbox", "add mailbox", arguments[0]);
}

int MailBoxDelete(const Arguments& arguments) {
  if (arguments.size() != 1) return UsageError(kMailBoxDelete);
  return Report(mailbox::admin::DeleteMailBox(arguments[0]), "deleted mailbox", "delete mailbox",
                arguments[0]);
}

int MailBoxPassword(const Arguments& arguments) {
  if (arguments.size() != 2) return UsageError(kMailBoxPassword);
  // The same phrase serves both as the success text and as the failed action, e.g. "cannot set the
  // password of a@b: ...".
  return Report(mailbox::admin::SetPassword(arguments[0], arguments[1]), "set the password of",
                "set the password of", arguments[0]);
}

int MailBoxList(const Arguments& arguments) {
  if (arguments.size() != 1) return UsageError(kMailBoxList);
  std::vector<mailbox::admin::MailBoxSummary> mailboxes;
  const Result result = mailbox::admin::ListMailBoxes(arguments[0], mailboxes);
  // The failure names the domain argument, as in "cannot list mailboxes of example.org".
  if (result != Result::kOk) return Failed("list mailboxes of", arguments[0], result);
  std::printf("%-24s %8s %12s %12s  %-38s %s\n", "MAILBOX", "MESSAGES", "BYTES", "QUOTA",
              "LAST LOGIN", "ALIASES");
  for (const auto& mailbox : mailboxes) {
    // Size and quota are cast to long long to match %lld on every platform.
    std::printf("%-24s %8d %12lld %12lld  %-38s %s\n", mailbox.name.c_str(), mailbox.messageCount,
                static_cast<long long>(mailbox.size), static_cast<long long>(mailbox.quota),
                LoginText(mailbox).c_str(), mailbox.aliases.c_str());
  }
  return kExitOk;
}

}  // namespace
}  // namespace kestctl
