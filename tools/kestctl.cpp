// kestctl: the operator's command line for the mail server.
//   kestctl <noun> <verb> [arguments]   or   kestctl <verb> [arguments]
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/Process.h"
#include "platform/Users.h"
#include "tools/Submission.h"
#include "tools/Verbs.h"

namespace kestctl {
namespace {

std::vector<Verb>& Verbs() {
  static std::vector<Verb> verbs;
  return verbs;
}

std::string VerbWords(const Verb& verb) {
  std::string words(verb.noun);
  if (!words.empty()) words += ' ';
  words += verb.name;
  return words;
}

void PrintUsage(std::FILE* out) {
  std::fprintf(out, "usage: kestctl <command> [arguments]\n\ncommands:\n");
  for (const Verb& verb : RegisteredVerbs()) {
    const std::string words =
        VerbWords(verb) + (verb.usage.empty() ? "" : " ") + std::string(verb.usage);
    std::fprintf(out, "  %-58s %.*s\n", words.c_str(), static_cast<int>(verb.summary.size()),
                 verb.summary.data());
  }
  std::fprintf(out, "\nThe mailbox store is MailBox/ beside this program, or KEST_MAILBOX_DIR.\n");
}

// Verbs anyone who can read the directory may run: status only looks, and
// send hands a message over through the drop directory, open to every
// account as sendmail is.
bool ForAnyone(const Verb& verb) { return verb.noun.empty() && (verb.name == "status" || verb.name == "send"); }

// Run as root, kestctl acts as the owner of its runtime directory: what it
// makes in the store and the queue must stay the server's, never root's.
// Run by a user who may not change the directory, it says so before it
// tries anything. False when it must not go on.
bool ActAsRuntimeOwner(bool changes) {
  const std::string dir = platform::ExecutableDir();
  std::optional<platform::UserIdentity> owner = platform::OwnerOf(dir);
  if (!owner) return true;  // whatever fails later says why
  if (platform::RunningAsRoot()) {
    if (owner->uid == 0) return true;
    std::string error;
    if (platform::BecomeUser(*owner, error)) return true;
    std::fprintf(stderr, "kestctl: cannot act as %s, the owner of %s: %s\n", owner->name.c_str(), dir.c_str(),
                 error.c_str());
    return false;
  }
  if (!changes || platform::MayChangeDirectory(dir)) return true;
  std::fprintf(stderr,
               "kestctl: %s may not change this Kest installation (%s belongs to %s); run kestctl as %s or as "
               "root\n",
               platform::CurrentUser().name.c_str(), dir.c_str(), owner->name.c_str(), owner->name.c_str());
  return false;
}

const Verb* FindVerb(const Arguments& words, size_t& used) {
  for (const Verb& verb : RegisteredVerbs()) {
    if (verb.noun.empty() && !words.empty() && words[0] == verb.name) {
      used = 1;
      return &verb;
    }
    if (!verb.noun.empty() && words.size() >= 2 && words[0] == verb.noun && words[1] == verb.name) {
      used = 2;
      return &verb;
    }
  }
  return nullptr;
}

}  // namespace

VerbRegistration::VerbRegistration(std::initializer_list<Verb> verbs) {
  Verbs().insert(Verbs().end(), verbs.begin(), verbs.end());
}

const std::vector<Verb>& RegisteredVerbs() { return Verbs(); }

int UsageError(const Verb& verb) {
  std::fprintf(stderr, "usage: kestctl %s %.*s\n", VerbWords(verb).c_str(),
               static_cast<int>(verb.usage.size()), verb.usage.data());
  return kExitUsage;
}

}  // namespace kestctl

int main(int argc, char** argv) {
  std::string_view invoked = argv[0];
  if (invoked.substr(invoked.find_last_of('/') + 1) == "sendmail") {
    // Anyone may send mail (over SMTP when the hand-off is not theirs).
    if (!kestctl::ActAsRuntimeOwner(false)) return kestctl::kExitFailure;
    return kestctl::SendmailMain(argc, argv);
  }
  const kestctl::Arguments words(argv + 1, argv + argc);
  if (words.empty() || words[0] == "help" || words[0] == "--help" || words[0] == "-h") {
    kestctl::PrintUsage(words.empty() ? stderr : stdout);
    return words.empty() ? kestctl::kExitUsage : kestctl::kExitOk;
  }
  size_t used = 0;
  const kestctl::Verb* verb = kestctl::FindVerb(words, used);
  if (!verb) {
    std::fprintf(stderr, "kestctl: unknown command \"%s\"\n\n", std::string(words[0]).c_str());
    kestctl::PrintUsage(stderr);
    return kestctl::kExitUsage;
  }
  if (!kestctl::ActAsRuntimeOwner(!kestctl::ForAnyone(*verb))) return kestctl::kExitFailure;
  return verb->run(kestctl::Arguments(words.begin() + static_cast<long>(used), words.end()));
}
