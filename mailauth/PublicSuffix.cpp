/*
 * Keeps the public suffix list as three sets of lower-case rules: plain rules, wildcard rules
 * stored without their "*.", and exceptions stored without their "!". PublicSuffix tries a name's
 * suffixes from the whole name down to its top label, and OrganizationalDomain adds one label to
 * what it finds. One process-wide list, built on first use, is replaced by LoadPublicSuffixes and
 * read through PublicSuffixes.
 */
#include "mailauth/PublicSuffix.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "core/TextUtil.h"

namespace mailauth {
namespace {

PublicSuffixList& TheList() {
  static PublicSuffixList list;
  return list;
}

// There is always at least one label: "" gives {""} and "a..b" gives {"a", "", "b"}, so callers
// may take back().
std::vector<std::string_view> Labels(std::string_view name) {
  std::vector<std::string_view> labels;
  size_t at = 0;
  for (;;) {
    size_t dot = name.find('.', at);
    labels.push_back(name.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return labels;
}

// Joins the labels from index from on: {"a","b","c"} from 1 gives "b.c"; a from at or past the end
// gives "".
std::string Joined(const std::vector<std::string_view>& labels, size_t from) {
  std::string out;
  for (size_t i = from; i < labels.size(); ++i) {
    if (i > from) out += '.';
    out += labels[i];
  }
  return out;
}

}  // namespace

void PublicSuffixList::Load(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // A rule is the first word of its line.
    size_t blank = line.find_first_of(" \t\r");
    line = line.substr(0, blank);
    // A comment is recognised only at the start of the line's first word.
    if (line.empty() || line.starts_with("//")) continue;
    std::string rule = core::LowerCase(line);
    if (rule.starts_with("!"))
      exceptions_.insert(rule.substr(1));
    else if (rule.starts_with("*."))
      wildcards_.insert(rule.substr(2));
    else
      rules_.insert(rule);
  }
}

// PSL algorithm: an exception rule wins; else the longest matching rule;
// else the top label alone ("*").
std::string PublicSuffixList::PublicSuffix(std::string_view name) const {
  std::vector<std::string_view> labels = Labels(name);
  for (size_t i = 0; i < labels.size(); ++i) {
    std::string suffix = Joined(labels, i);
    if (exceptions_.count(suffix)) return Joined(labels, i + 1);
    if (rules_.count(suffix)) return suffix;
    if (i + 1 < labels.size() && wildcards_.count(Joined(labels, i + 1))) return suffix;
  }
  return std::string(labels.back());
}

std::string PublicSuffixList::OrganizationalDomain(std::string_view name) const {
  std::vector<std::string_view> labels = Labels(name);
  if (labels.size() <= 1) return std::string(name);
  // Without rules, "mail.example.org" gives "example.org".
  if (Empty()) return Joined(labels, labels.size() - 2);
  std::string suffix = PublicSuffix(name);
  size_t suffixLabels = Labels(suffix).size();
  if (suffixLabels >= labels.size()) return std::string(name);  // the name is a public suffix
  // With the rule "co.uk", "a.b.co.uk" has 4 labels and a 2-label suffix, so the labels from index
  // 1 on give "b.co.uk".
  return Joined(labels, labels.size() - suffixLabels - 1);
}

std::string LoadPublicSuffixes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The list loaded earlier stays in place when the file cannot be opened.
  if (!in) return "public suffix list " + path + " not found: organizational domains are taken as the last two labels";
  std::stringstream text;
  text << in.rdbuf();
  // Cleared first so that rules from an earlier load do not linger.
  TheList() = PublicSuffixList();
  TheList().Load(text.str());
  if (TheList().Empty())
    return "public suffix list " + path + " holds no rule: organizational domains are taken as the last two labels";
  return {};
}

const PublicSuffixList& PublicSuffixes() { return TheList(); }

}  // namespace mailauth
