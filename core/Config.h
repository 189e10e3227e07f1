// The configuration file: "key value" lines read once by the child before
// any server thread starts; read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Net.h"

namespace core {

inline constexpr const char* ServerSoftwareName = "Kest Mail Server";

struct ServerSettings {
  int32_t maximumInboundMessageSize = 100000000;
  int32_t maximumOutboundMessageSize = 5000000;
  std::string serverHostName = "Kest";
  int32_t smtpMaxRcpt = 1000;
  int32_t tcpMaxBufferSize = 65536;
  int32_t tcpIdleTime = 60000;
  std::string tlsCertificate;     // PEM, may hold the chain; "" = no TLS offered
  std::string tlsKey;             // PEM private key
  bool outboundStartTls = false;  // the SMTP client starts TLS when offered
  // POP3 beyond the basic command set (CAPA, TOP) without a certificate;
  // off unless configured.
  bool pop3Extensions = false;
  // POP3 logins (USER, PASS) only over TLS.
  bool pop3RequireTls = false;
  // Outbound deliveries under way at once, and to one destination.
  int32_t maxOutboundConnections = 20;
  int32_t maxDomainConnections = 4;
  // A queued message is returned to its sender after this long, and its
  // sender warned once after the second (0: never).
  int64_t maximumQueueTimeSeconds = 5 * 24 * 3600;
  int64_t delayWarningTimeSeconds = 4 * 3600;
  // Every outbound message goes through this host ("" = none), with this
  // login (AUTH over TLS) when a user is given.
  std::string relayHost;
  uint16_t relayHostPort = 25;
  std::string relayHostUser;
  std::string relayHostPassword;
  // Connections per peer address: at once, and new ones a minute (0: no
  // limit). White-listed and authorised peers are exempt.
  int32_t smtpConnectionsPerPeer = 20;
  int32_t smtpConnectionsPerMinute = 120;
  int32_t pop3ConnectionsPerPeer = 10;
  int32_t pop3ConnectionsPerMinute = 60;
};
extern ServerSettings Settings;

// "a.b.c.d" with an optional port after ":" or "."; fields that are not
// numbers count as 0.
platform::SocketAddress ParseIPv4Address(std::string_view text);

// A duration: a whole number followed by "s", "m", "h" or "d" (seconds
// alone without a unit). False when the text is not one.
bool ParseDuration(std::string_view text, int64_t& seconds);

// The configuration file name for a program file: everything after the last
// "." replaced by "cfg", or ".cfg" appended when there is none.
std::string ConfigFileName(const std::string& programPath);

class TConfig {
 public:
  using Reporter = std::function<void(const std::string&)>;
  // Reads and applies the file; throws std::runtime_error when it cannot be
  // opened. Lines about invalid values go to report (WriteLog by default).
  // mailCaps is the store's capability bits (allowmailtoall needs 0x10).
  TConfig(const std::string& fileName, const std::string& programDir, uint32_t mailCaps,
          Reporter report = {});

  const std::string& FileName() const { return fileName_; }
  const std::vector<std::string>& Lines() const { return lines_; }
  bool AllowMailToAll() const { return allowMailToAll_; }
  const platform::SocketAddress& Gateway() const { return gateway_; }
  const std::string& LogDirectory() const { return logDirectory_; }
  bool ShowMainWindow() const { return showMainWindow_; }

 private:
  void ApplyLine(const std::string& line, const std::string& programDir);
  void ApplyNumber(const char* displayName, const std::string& value, int32_t& setting);
  void ApplySwitch(const char* displayName, const std::string& value, bool& setting);
  void ApplyCount(const char* displayName, const std::string& value, int32_t& setting);
  void ApplyDuration(const char* displayName, const std::string& value, int64_t& seconds);
  void ApplyRelayHost(const std::string& value);
  void ApplyRelayHostAuth(const std::string& value);

  std::string fileName_;
  std::vector<std::string> lines_;
  bool allowMailToAll_ = false;
  platform::SocketAddress gateway_{};
  std::string logDirectory_;
  bool showMainWindow_ = false;
  Reporter report_;
};

// The child's configuration, once read; the readers below fall back to the
// defaults while there is none.
void SetActiveConfig(std::unique_ptr<TConfig> config);
const TConfig* ActiveConfig();
bool AllowMailToAll();

}  // namespace core
