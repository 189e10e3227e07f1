// kestctl: the operator's command line for the mail server.
//   kestctl <noun> <verb> [arguments]   or   kestctl <verb> [arguments]
#include <cstdio>
#include <string>
#include <string_view>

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
  if (invoked.substr(invoked.find_last_of('/') + 1) == "sendmail") return kestctl::SendmailMain(argc, argv);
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
  return verb->run(kestctl::Arguments(words.begin() + static_cast<long>(used), words.end()));
}
