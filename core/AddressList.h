// Lists of 16-byte IPv4 socket addresses: where the servers listen, the
// host's own addresses and the web administration's white list.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/Net.h"

namespace core {

class TAddressList {
 public:
  size_t Count() const { return entries_.size(); }
  platform::SocketAddress& Items(size_t index) { return entries_[index]; }
  const platform::SocketAddress& Items(size_t index) const { return entries_[index]; }
  void Add(const platform::SocketAddress& entry) { entries_.push_back(entry); }
  // True when an entry has this 4-byte address, whatever its port.
  bool Contains(const std::array<uint8_t, 4>& address) const;
  void Clear() { entries_.clear(); }

 private:
  std::vector<platform::SocketAddress> entries_;
};

// The five lists of the child process. Filled by the configuration and the
// child's set-up before any server thread starts; read-only afterwards.
extern TAddressList SMTPListenList;
extern TAddressList POP3ListenList;
extern TAddressList WebAdminListenList;
// Implicit-TLS listen entries ("listen smtps", "listen pop3s", "listen webas").
extern TAddressList SMTPSListenList;
extern TAddressList POP3SListenList;
extern TAddressList WebAdminSListenList;
extern TAddressList WhiteList;
extern TAddressList LocalAddressList;

// The services' standard ports: a listen entry without a port gets its
// service's, and the queue delivers to other servers' SMTP port.
inline constexpr uint16_t kSmtpPort = 25;
inline constexpr uint16_t kSmtpsPort = 465;
inline constexpr uint16_t kPop3Port = 110;
inline constexpr uint16_t kPop3sPort = 995;
inline constexpr uint16_t kWebAdminPort = 80;
inline constexpr uint16_t kWebAdminsPort = 443;

}  // namespace core
