// IPv4 socket addresses, error codes and what the host knows of its network.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr uint16_t kFamilyIPv4 = 2;

// The 16-byte IPv4 socket address: family, port in network byte order, the
// four address bytes, eight zero bytes.
struct SocketAddress {
  uint16_t family = kFamilyIPv4;
  uint16_t portNetworkOrder = 0;
  std::array<uint8_t, 4> address{};
  std::array<uint8_t, 8> zero{};

  uint16_t Port() const;             // host order
  void SetPort(uint16_t hostOrder);
  std::string AddressText() const;   // dotted decimal
  bool operator==(const SocketAddress&) const = default;
};

SocketAddress MakeAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0);

// 0.0.0.0: no address found or set (in a listen entry: every address).
constexpr bool IsZeroAddress(const std::array<uint8_t, 4>& address) { return address == std::array<uint8_t, 4>{}; }

// Winsock error code of the same meaning as an errno value (ECONNREFUSED ->
// 10061 and so on); values without one are returned unchanged.
int WinsockCode(int errnoValue);
// The Winsock code of the calling thread's last socket failure.
int LastSocketError();
// A non-blocking call found nothing to do yet.
constexpr int kWouldBlock = 10035;
// The process (or the system) has no descriptor left.
constexpr int kTooManyOpenFiles = 10024;
// The calling thread's last operating-system error number (errno).
int LastSystemError();

// gethostname.
std::string HostName();
// True when a TCP connection to address is accepted within timeoutMs (the
// connection is closed again at once).
bool AcceptsConnections(const SocketAddress& address, uint32_t timeoutMs);
// The IPv4 addresses a host name resolves to, in the resolver's order;
// empty when it does not resolve.
std::vector<std::array<uint8_t, 4>> ResolveHost(const std::string& name);
// The gateway of the first default route (/proc/net/route), or all zero.
std::array<uint8_t, 4> DefaultGateway();
// The same, read from the text of a routing table in that file's format.
std::array<uint8_t, 4> ParseDefaultGateway(const std::string& routeTable);

// The first IPv4 "nameserver" of /etc/resolv.conf (the machine's own DNS
// server), or all zero.
std::array<uint8_t, 4> ResolvConfNameserver();
// The same, read from the text of a file in that format.
std::array<uint8_t, 4> ParseResolvConfNameserver(const std::string& text);

// The classic dotted conversion: one to four numbers separated by ".", each
// decimal, octal (leading 0) or hexadecimal (leading 0x); the last one fills
// the remaining bytes ("10.1" is 10.0.0.1). The whole text must convert;
// nullopt otherwise.
std::optional<std::array<uint8_t, 4>> ParseClassicIPv4(std::string_view text);

}  // namespace platform
