/*
 * Converts between this library's IPv4 address struct and the system's sockaddr_in, maps errno
 * values to Winsock codes, and reads the host's name, resolved addresses, default gateway and DNS
 * server. The Parse functions take file text so the readers can be tested without the real
 * /proc/net/route or /etc/resolv.conf; DefaultGateway and ResolvConfNameserver only load the file
 * and hand it on. ParseClassicIPv4 splits text at dots and passes each piece to ParseClassicNumber
 * before packing the numbers into four bytes. AcceptsConnections probes a TCP port with a
 * non-blocking connect bounded by poll.
 */
#include "platform/Net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/Internal.h"
#include "platform/UniqueFd.h"

namespace platform {
namespace {

// One row of the errno-to-Winsock table; WinsockCode scans the rows in order, so the first row
// with a matching errno wins.
struct CodePair {
  int errnoValue;
  int winsock;
};

// errno values and the Winsock codes of the same meaning. EWOULDBLOCK is
// EAGAIN on Linux; EPIPE is a send on a connection already shut down.
constexpr CodePair kWinsockCodes[] = {
    {EINTR, 10004},           {EBADF, 10009},        {EACCES, 10013},
    {EPERM, 10013},           {EFAULT, 10014},       {EINVAL, 10022},
    {EMFILE, 10024},          {ENFILE, 10024},       {EAGAIN, 10035},
    {EINPROGRESS, 10036},     {EALREADY, 10037},     {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},     {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},     {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},      {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},      {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},
    {ENETUNREACH, 10051},     {ENETRESET, 10052},    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},      {ENOBUFS, 10055},      {ENOMEM, 10055},
    {EISCONN, 10056},         {ENOTCONN, 10057},     {ESHUTDOWN, 10058},
    {EPIPE, 10058},           {ETOOMANYREFS, 10059}, {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},    {ELOOP, 10062},        {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065}, {ENOTEMPTY, 10066},
    {EUSERS, 10068},          {EDQUOT, 10069},       {ESTALE, 10070},
    {EREMOTE, 10071},
};

}  // namespace

namespace detail {

// Port and address bytes are already in network order on both sides, so they are copied without
// swapping.
sockaddr_in ToSockaddr(const SocketAddress& address) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = address.portNetworkOrder;
  std::memcpy(&result.sin_addr.s_addr, address.address.data(), 4);
  return result;
}

SocketAddress FromSockaddr(const sockaddr_in& address) {
  SocketAddress result;
  result.portNetworkOrder = address.sin_port;
  std::memcpy(result.address.data(), &address.sin_addr.s_addr, 4);
  return result;
}

}  // namespace detail

uint16_t SocketAddress::Port() const { return ntohs(portNetworkOrder); }

void SocketAddress::SetPort(uint16_t hostOrder) { portNetworkOrder = htons(hostOrder); }

std::string SocketAddress::AddressText() const {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  return text;
}

SocketAddress MakeAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  SocketAddress result;
  result.address = {a, b, c, d};
  result.SetPort(port);
  return result;
}

int WinsockCode(int errnoValue) {
  // Checked before the table so EWOULDBLOCK still maps to kWouldBlock even where it is a value
  // separate from EAGAIN.
  if (errnoValue == EWOULDBLOCK) return 10035;
  for (const CodePair& pair : kWinsockCodes)
    if (pair.errnoValue == errnoValue) return pair.winsock;
  // Unmapped errno values pass through unchanged, so callers comparing against Winsock constants
  // simply find no match.
  return errnoValue;
}

int LastSocketError() { return WinsockCode(errno); }

int LastSystemError() { return errno; }

std::string HostName() {
  // The buffer is zeroed and one byte is held back, so the name stays terminated even when
  // gethostname truncates it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::vector<std::array<uint8_t, 4>> ResolveHost(const std::string& name) {
  std::vector<std::array<uint8_t, 4>> result;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return result;
  for (addrinfo* item = list; item != nullptr; item = item->ai_next) {
    // Entries that are not full IPv4 addresses are skipped rather than read past their length.
    if (item->ai_family != AF_INET || item->ai_addrlen < sizeof(sockaddr_in)) continue;
    std::array<uint8_t, 4> address;
    std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in*>(item->ai_addr)->sin_addr, 4);
    // Duplicates are dropped while keeping the first occurrence, which preserves the resolver's
    // order.
    if (std::find(result.begin(), result.end(), address) == result.end()) result.push_back(address);
  }
  ::freeaddrinfo(list);
  return result;
}

std::array<uint8_t, 4> ParseDefaultGateway(const std::string& routeTable) {
  std::istringstream lines(routeTable);
  std::string line;
  // The first line holds column titles and is discarded before the rows are scanned.
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags;
    if (!(fields >> iface >> destination >> gateway >> flags)) continue;
    constexpr unsigned long kRouteUp = 0x1, kRouteGateway = 0x2;
    unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
    // Only a default route, with destination 0, counts; more specific routes are skipped even when
    // they have a gateway.
    if (std::strtoul(destination.c_str(), nullptr, 16) != 0) continue;
    if ((flagBits & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
    // The kernel prints the address as the number its bytes make in memory.
    uint32_t value = static_cast<uint32_t>(std::strtoul(gateway.c_str(), nullptr, 16));
    std::array<uint8_t, 4> address;
    // Copying the number's memory bytes restores network order. For example, on a little-endian
    // host "0101A8C0" becomes 0x0101A8C0, stored as C0 A8 01 01, which gives 192.168.1.1.
    std::memcpy(address.data(), &value, 4);
    return address;
  }
  return {};
}

std::array<uint8_t, 4> DefaultGateway() {
  std::ifstream in("/proc/net/route");
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return ParseDefaultGateway(text.str());
}

std::array<uint8_t, 4> ParseResolvConfNameserver(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string keyword, value;
    if (!(fields >> keyword >> value) || keyword != "nameserver") continue;
    in_addr address{};
    // A nameserver value that is not an IPv4 address is skipped, so the first IPv4 entry is
    // returned even when IPv6 entries come before it.
    if (::inet_pton(AF_INET, value.c_str(), &address) != 1) continue;  // IPv6 servers
    std::array<uint8_t, 4> result;
    std::memcpy(result.data(), &address.s_addr, 4);
    return result;
  }
  return {};
}

std::array<uint8_t, 4> ResolvConfNameserver() {
  std::ifstream in("/etc/resolv.conf");
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return ParseResolvConfNameserver(text.str());
}

namespace {

// One number of the classic notation; false when it is not one or does not
// fit 32 bits.
bool ParseClassicNumber(std::string_view text, uint64_t& value) {
  unsigned base = 10;
  // A bare "0x" is rejected, while a lone "0" stays decimal; "010" is octal and yields 8.
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
    if (text.empty()) return false;
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    // A digit outside the chosen base rejects the piece, so "08" and "0x1g" both fail.
    if (digit >= base) return false;
    value = value * base + digit;
    // The value is checked after every digit, so the 64-bit accumulator cannot overflow before the
    // 32-bit limit is caught.
    if (value > 0xFFFFFFFFu) return false;
  }
  return true;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> ParseClassicIPv4(std::string_view text) {
  uint64_t parts[4];
  size_t count = 0;
  while (true) {
    size_t dot = text.find('.');
    // An empty piece makes the parse fail, so "", "1." and "1..2" return nullopt; a fifth piece is
    // rejected by the count check.
    if (count == 4 || !ParseClassicNumber(text.substr(0, dot), parts[count])) return std::nullopt;
    ++count;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  uint32_t value = 0;
  for (size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    value |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
  }
  // The last number may fill every byte not taken by the earlier ones. For "10.1", the limit is
  // 0xFFFFFFFF >> 8 = 0xFFFFFF, and the value becomes 10<<24 | 1, which is 10.0.0.1.
  uint64_t lastLimit = 0xFFFFFFFFull >> (8 * (count - 1));
  if (parts[count - 1] > lastLimit) return std::nullopt;
  value |= static_cast<uint32_t>(parts[count - 1]);
  return std::array<uint8_t, 4>{static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

}  // namespace platform

namespace platform {

bool AcceptsConnections(const SocketAddress& address, uint32_t timeoutMs) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = address.portNetworkOrder;
  std::memcpy(&peer.sin_addr, address.address.data(), 4);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return true;
  // Because the socket is non-blocking, EINPROGRESS means the connect is pending; any other error
  // is an immediate refusal.
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.Get(), POLLOUT, 0};
  // Writability only says the attempt finished, so SO_ERROR below tells success from failure.
  if (::poll(&p, 1, static_cast<int>(timeoutMs)) != 1) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace platform
