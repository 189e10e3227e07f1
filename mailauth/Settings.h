// The settings of mail authentication, read from the configuration's lines:
//   mailauthchecks on|off   SPF, DKIM and DMARC of incoming mail (on)
//   dmarcreject on|off      a DMARC p=reject failure is refused (on)
//   dnsbl NAME              a DNS block list to ask (any number; none)
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace mailauth {

struct Settings {
  bool checks = true;
  bool dmarcReject = true;
  std::vector<std::string> blockLists;
};

// Invalid values are reported as the configuration reports them (the
// key's name, the value in double quotes, " invalid.") and leave the default.
Settings ParseSettings(const std::vector<std::string>& lines, const std::function<void(const std::string&)>& report);

// The settings of the running program: set once at start, read afterwards.
void SetActiveSettings(Settings settings);
const Settings& ActiveSettings();

}  // namespace mailauth
