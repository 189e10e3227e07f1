/*
 * Reads the configuration file once and applies each "key value" line to the global Settings, the
 * address lists and the TConfig's own fields. The constructor does the work: it loads the file,
 * splits it into lines, skips blank lines and lines starting with ';', and hands every other line
 * to ApplyLine, which picks an Apply helper by the lower-cased key. An invalid value is passed to
 * the reporter and the remaining lines are still applied. The finished TConfig is installed with
 * SetActiveConfig and read through the one module pointer.
 */
#include "core/Config.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/AddressList.h"
#include "core/Log.h"
#include "core/TextUtil.h"

namespace core {

// Written only by ApplyLine; a field with no matching line keeps its default from the header.
ServerSettings Settings;

namespace {
// Owns the installed configuration; SetActiveConfig destroys the previous one, so a pointer from
// ActiveConfig is left dangling after the next call.
std::unique_ptr<TConfig> activeConfig;
}

void SetActiveConfig(std::unique_ptr<TConfig> config) { activeConfig = std::move(config); }
const TConfig* ActiveConfig() { return activeConfig.get(); }
bool AllowMailToAll() { return activeConfig && activeConfig->AllowMailToAll(); }

namespace {

constexpr uint32_t kCapsMailToAll = 0x10;

// Splits on CR, LF or CRLF, with a CRLF pair counting as one break; empty lines are kept, and a
// last line without a break is added only when it is not empty. Example: "a\r\n\nb" gives "a", ""
// and "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TAddressList* ListenListFor(const std::string& protocol) {
  if (protocol == "smtp") return &SMTPListenList;
  if (protocol == "pop3") return &POP3ListenList;
  if (protocol == "weba") return &WebAdminListenList;
  if (protocol == "smtps") return &SMTPSListenList;
  if (protocol == "pop3s") return &POP3SListenList;
  if (protocol == "webas") return &WebAdminSListenList;
  return nullptr;
}

}  // namespace

platform::SocketAddress ParseIPv4Address(std::string_view text) {
  int32_t slots[6] = {0, 0, 0, 0, 0, 0};
  int field = 1;
  std::string current;
  auto close = [&] {
    int32_t v = 0;
    if (field <= 5 && ParseInt32(current, v)) slots[field] = v;
    ++field;
    current.clear();
  };
  for (char c : text) {
    if (c == '.' || c == ':')
      close();
    else
      current += c;
  }
  close();
  platform::SocketAddress address;
  // Only the low 8 bits of each field are kept, and the port is cut to 16 bits.
  for (int i = 0; i < 4; ++i) address.address[i] = static_cast<uint8_t>(slots[i + 1] & 0xFF);
  address.SetPort(static_cast<uint16_t>(slots[5]));
  return address;
}

// A last character that is not a unit stays in the text and is parsed with the number, so "90"
// means 90 seconds. Example: "2h" gives 2 * 3600 = 7200. Negative numbers are refused.
bool ParseDuration(std::string_view text, int64_t& seconds) {
  int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: unit = 0; break;
    }
    if (unit != 0) text.remove_suffix(1);
    if (unit == 0) unit = 1;
  }
  int32_t number = 0;
  if (!ParseInt32(text, number) || number < 0) return false;
  seconds = static_cast<int64_t>(number) * unit;
  return true;
}

// Only the part after the last '/' is used. Example: "/srv/mail/server.bin" gives "server.cfg",
// and "server" also gives "server.cfg".
std::string ConfigFileName(const std::string& programPath) {
  std::string name = programPath.substr(programPath.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name + ".cfg" : name.substr(0, dot + 1) + "cfg";
}

TConfig::TConfig(const std::string& fileName, const std::string& programDir, uint32_t mailCaps,
                 Reporter report)
    : fileName_(fileName), report_(report ? std::move(report) : Reporter(WriteLog)) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open the configuration file " + fileName);
  std::stringstream content;
  content << in.rdbuf();
  // Lines() later returns every line, including comment and blank lines.
  lines_ = SplitLines(content.str());
  for (const std::string& line : lines_) {
    if (line.empty() || line[0] == ';') continue;
    ApplyLine(line, programDir);
  }
  // Runs after all lines, so an allowmailtoall line anywhere in the file is undone when the
  // capability bit is missing.
  if (!(mailCaps & kCapsMailToAll)) allowMailToAll_ = false;
}

void TConfig::ApplyNumber(const char* displayName, const std::string& value, int32_t& setting) {
  if (!ParseInt32(value, setting)) report_(std::string(displayName) + " \"" + value + "\" invalid.");
}

// "on" or "off", in any case; anything else is reported like a bad number.
void TConfig::ApplySwitch(const char* displayName, const std::string& value, bool& setting) {
  std::string word = LowerCase(value);
  if (word == "on" || word == "off")
    setting = word == "on";
  else
    report_(std::string(displayName) + " \"" + value + "\" invalid.");
}

// A whole number of at least 1.
void TConfig::ApplyCount(const char* displayName, const std::string& value, int32_t& setting) {
  int32_t number = 0;
  if (ParseInt32(value, number) && number >= 1)
    setting = number;
  else
    report_(std::string(displayName) + " \"" + value + "\" invalid.");
}

void TConfig::ApplyDuration(const char* displayName, const std::string& value, int64_t& seconds) {
  if (!ParseDuration(value, seconds)) report_(std::string(displayName) + " \"" + value + "\" invalid.");
}

// "HOST[:PORT]"; an empty value sends mail directly again.
void TConfig::ApplyRelayHost(const std::string& value) {
  size_t colon = value.rfind(':');
  std::string host = value.substr(0, colon);
  int32_t port = kSmtpPort;
  // With no ':', substr takes the whole value as the host and the port stays 25. Example:
  // "mx.test:587" gives host "mx.test" and port 587. A port that is not a number or lies outside 1
  // to 65535 is reported and leaves both settings as they were.
  if (colon != std::string::npos && (!ParseInt32(value.substr(colon + 1), port) || port < 1 || port > 65535)) {
    report_("RelayHost \"" + value + "\" invalid.");
    return;
  }
  Settings.relayHost = host;
  Settings.relayHostPort = static_cast<uint16_t>(port);
}

// "USER PASSWORD": the password is everything after the first blank.
void TConfig::ApplyRelayHostAuth(const std::string& value) {
  size_t blank = value.find(' ');
  // Refused when there is no blank, or when the blank is the first or the last character. Example:
  // "bob s3 cr" gives user "bob" and password "s3 cr".
  if (blank == std::string::npos || blank == 0 || blank + 1 == value.size()) {
    report_("RelayHostAuth invalid: a user and a password are needed.");
    return;
  }
  Settings.relayHostUser = value.substr(0, blank);
  Settings.relayHostPassword = value.substr(blank + 1);
}

void TConfig::ApplyLine(const std::string& line, const std::string& programDir) {
  // The key is the text before the first blank, in any case; the value is everything after that
  // blank and may hold more blanks. Keys not listed below are ignored without a report.
  size_t blank = line.find(' ');
  std::string key = LowerCase(line.substr(0, blank));
  std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);

  // The value is not read: the key alone switches this on, subject to the capability check in the
  // constructor.
  if (key == "allowmailtoall") {
    allowMailToAll_ = true;
  } else if (key == "gateway") {
    // A later gateway line replaces an earlier one, while listen and whitelist lines keep adding
    // entries.
    gateway_ = ParseIPv4Address(value);
  } else if (key == "listen") {
    size_t split = value.find(' ');
    std::string protocol = LowerCase(value.substr(0, split));
    std::string address = split == std::string::npos ? std::string() : value.substr(split + 1);
    // A protocol other than the six known names drops the line without a report.
    if (TAddressList* list = ListenListFor(protocol)) list->Add(ParseIPv4Address(address));
  } else if (key == "logfile") {
    // A relative directory is joined to the program directory and a trailing '/' is added; an
    // empty value gives the program directory itself.
    logDirectory_ = value;
    if (logDirectory_.empty() || logDirectory_[0] != '/') logDirectory_ = programDir + logDirectory_;
    if (!logDirectory_.empty() && logDirectory_.back() != '/') logDirectory_ += '/';
  } else if (key == "maximuminboundmessagesize") {
    ApplyNumber("MaximumInboundMessageSize", value, Settings.maximumInboundMessageSize);
  } else if (key == "maxdomainconnections") {
    ApplyCount("MaxDomainConnections", value, Settings.maxDomainConnections);
  } else if (key == "maximumqueuetime") {
    ApplyDuration("MaximumQueueTime", value, Settings.maximumQueueTimeSeconds);
  } else if (key == "maxoutboundconnections") {
    ApplyCount("MaxOutboundConnections", value, Settings.maxOutboundConnections);
  } else if (key == "delaywarningtime") {
    ApplyDuration("DelayWarningTime", value, Settings.delayWarningTimeSeconds);
  } else if (key == "relayhost") {
    ApplyRelayHost(value);
  } else if (key == "relayhostauth") {
    ApplyRelayHostAuth(value);
  } else if (key == "maximumoutboundmessagesize") {
    ApplyNumber("MaximumOutboundMessageSize", value, Settings.maximumOutboundMessageSize);
  } else if (key == "pop3connectionsperpeer") {
    ApplyNumber("POP3ConnectionsPerPeer", value, Settings.pop3ConnectionsPerPeer);
  } else if (key == "pop3connectionsperminute") {
    ApplyNumber("POP3ConnectionsPerMinute", value, Settings.pop3ConnectionsPerMinute);
  } else if (key == "pop3extensions") {
    ApplySwitch("POP3Extensions", value, Settings.pop3Extensions);
  } else if (key == "pop3requiretls") {
    ApplySwitch("POP3RequireTLS", value, Settings.pop3RequireTls);
  } else if (key == "serverhostname") {
    Settings.serverHostName = value;
  } else if (key == "showmainwindow") {
    showMainWindow_ = true;
  } else if (key == "smtpconnectionsperpeer") {
    ApplyNumber("SMTPConnectionsPerPeer", value, Settings.smtpConnectionsPerPeer);
  } else if (key == "smtpconnectionsperminute") {
    ApplyNumber("SMTPConnectionsPerMinute", value, Settings.smtpConnectionsPerMinute);
  } else if (key == "smtpmaxrcpt") {
    ApplyNumber("SMTPMaxRCPT", value, Settings.smtpMaxRcpt);
  } else if (key == "tcpmaxbuffersize") {
    ApplyNumber("TCPMaxBufferSize", value, Settings.tcpMaxBufferSize);
  } else if (key == "tcpidletime") {
    ApplyNumber("TCPIdleTime", value, Settings.tcpIdleTime);
  } else if (key == "tlscertificate") {
    // Relative file names are resolved against the program directory, as the log directory is.
    Settings.tlsCertificate = value.empty() || value[0] == '/' ? value : programDir + value;
  } else if (key == "tlskey") {
    Settings.tlsKey = value.empty() || value[0] == '/' ? value : programDir + value;
  } else if (key == "outboundstarttls") {
    // Unlike ApplySwitch, any value other than "on" in any case turns this off without a report.
    Settings.outboundStartTls = LowerCase(value) == "on";
  } else if (key == "whitelist") {
    WhiteList.Add(ParseIPv4Address(value));
  }
}

}  // namespace core
