// The organizational domain of a name (RFC 7489 3.2): the public suffix
// it ends in, from the public suffix list (Debian's publicsuffix package,
// read at start), and one label more.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace mailauth {

inline constexpr char kPublicSuffixFile[] = "/usr/share/publicsuffix/public_suffix_list.dat";

class PublicSuffixList {
 public:
  // Reads the list's text (rules, "*." wildcards, "!" exceptions, "//"
  // comments).
  void Load(std::string_view text);
  bool Empty() const { return rules_.empty() && wildcards_.empty(); }
  // The organizational domain of a lower-case name without a final ".". An
  // empty list takes the last two labels.
  std::string OrganizationalDomain(std::string_view name) const;
  // The longest public suffix the name ends in.
  std::string PublicSuffix(std::string_view name) const;

 private:
  std::unordered_set<std::string> rules_, wildcards_, exceptions_;
};

// The list the program uses: read once from the file (or the one given);
// when it is missing, the organizational domain is the last two labels,
// and the returned text says so (it is "" when the list was read).
std::string LoadPublicSuffixes(const std::string& path = kPublicSuffixFile);
const PublicSuffixList& PublicSuffixes();

}  // namespace mailauth
