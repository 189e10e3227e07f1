// The verbs of kestctl. Each group of verbs lives in its own file and
// registers itself with a static VerbRegistration, so a new group (the
// process verbs restart, stop, shutdown and status belong in
// ProcessVerbs.cpp) is one new file; kestctl.cpp only looks verbs up.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestctl {

using Arguments = std::vector<std::string_view>;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Verb {
  std::string_view noun;   // "domain", "mailbox"; empty for a one-word verb
  std::string_view name;   // "add"
  std::string_view usage;  // the arguments, as shown in the usage text
  std::string_view summary;
  // Gets the arguments after the verb's words; returns the exit status.
  int (*run)(const Arguments& arguments);
};

class VerbRegistration {
 public:
  VerbRegistration(std::initializer_list<Verb> verbs);
};

const std::vector<Verb>& RegisteredVerbs();

// Makes a new hosted domain's DKIM keys (nothing when it has some).
int MakeDomainKeys(const std::string& domain);

// Prints "usage: kestctl <noun> <name> <usage>" to stderr; returns kExitUsage.
int UsageError(const Verb& verb);

}  // namespace kestctl
