/*
 * Turns configuration lines into Settings and keeps one process-wide copy. Each line is a key, a
 * space and a value; keys are matched in lower case, lines starting with ';' and unknown keys are
 * skipped, and an invalid value is reported and leaves the default.
 */
#include "mailauth/Settings.h"

#include "core/TextUtil.h"
#include "dns/DnsPacket.h"

namespace mailauth {
namespace {

Settings& Active() {
  static Settings settings;
  return settings;
}

}  // namespace

Settings ParseSettings(const std::vector<std::string>& lines, const std::function<void(const std::string&)>& report) {
  Settings s;
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == ';') continue;
    // Only the first space splits the line, so the value keeps any further spaces.
    size_t blank = line.find(' ');
    std::string key = core::LowerCase(line.substr(0, blank));
    std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    auto onOff = [&](const char* display, bool& setting) {
      std::string word = core::LowerCase(value);
      if (word == "on" || word == "off")
        setting = word == "on";
      else
        report(std::string(display) + " \"" + value + "\" invalid.");
    };
    if (key == "mailauthchecks") {
      onOff("MailAuthChecks", s.checks);
    } else if (key == "dmarcreject") {
      onOff("DMARCReject", s.dmarcReject);
    } else if (key == "dnsbl") {
      std::string name = core::LowerCase(value);
      // "Zen.Example.Org." is kept as "zen.example.org"; a single label is refused, and each valid
      // line adds a name, repeats included.
      if (name.ends_with('.')) name.pop_back();
      if (dns::AbsoluteName(name) && name.find('.') != std::string::npos)
        s.blockLists.push_back(name);
      else
        report("DNSBL \"" + value + "\" invalid.");
    }
  }
  return s;
}

void SetActiveSettings(Settings settings) { Active() = std::move(settings); }
const Settings& ActiveSettings() { return Active(); }

}  // namespace mailauth
