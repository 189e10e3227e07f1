/*
 * Checks the mapping from errno values to Winsock-style numbers, the 16-byte SocketAddress layout
 * and its text, host lookup through the live resolver, and parsing of a route table into the
 * default gateway. ParseDefaultGateway takes the table as text, so those cases need no real
 * network.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Net.h"

namespace {

TEST(Net, WinsockCodesOfTheSameMeaning) {
  // Several errno values may map to one number, as EPIPE and ESHUTDOWN both give 10058; a value
  // with no entry comes back unchanged, as ENOENT shows.
  const std::pair<int, int> rows[] = {
      {EINTR, 10004},          {EACCES, 10013},        {EFAULT, 10014},      {EINVAL, 10022},
      {EAGAIN, 10035},         {EWOULDBLOCK, 10035},   {EINPROGRESS, 10036}, {EALREADY, 10037},
      {ENOTSOCK, 10038},       {EPROTONOSUPPORT, 10043}, {EOPNOTSUPP, 10045}, {EAFNOSUPPORT, 10047},
      {EADDRINUSE, 10048},     {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},    {ENETUNREACH, 10051},
      {ENETRESET, 10052},      {ECONNABORTED, 10053},  {ECONNRESET, 10054},  {ENOBUFS, 10055},
      {EISCONN, 10056},        {ENOTCONN, 10057},      {ESHUTDOWN, 10058},   {EPIPE, 10058},
      {ETIMEDOUT, 10060},      {ECONNREFUSED, 10061},  {EHOSTDOWN, 10064},   {EHOSTUNREACH, 10065},
      {ENOENT, ENOENT},  // no Winsock counterpart: the number itself
  };
  for (auto [errnoValue, code] : rows) {
    SCOPED_TRACE(std::strerror(errnoValue));
    EXPECT_EQ(code, platform::WinsockCode(errnoValue));
    // LastSocketError must apply the same mapping to the current errno, while LastSystemError
    // below returns errno as it is.
    errno = errnoValue;
    EXPECT_EQ(code, platform::LastSocketError());
  }
  errno = ENOENT;
  EXPECT_EQ(ENOENT, platform::LastSystemError());
}

TEST(Net, SocketAddressLayoutAndText) {
  static_assert(sizeof(platform::SocketAddress) == 16);
  platform::SocketAddress a = platform::MakeAddress(192, 168, 1, 20, 25);
  EXPECT_EQ(25, a.Port());
  EXPECT_EQ("192.168.1.20", a.AddressText());
  uint8_t bytes[16];
  std::memcpy(bytes, &a, sizeof bytes);
  // The port is stored big-endian at bytes 2 and 3, so 25 reads as 0x00 then 0x19, and the four
  // address bytes start at byte 4 in dotted order.
  EXPECT_EQ(0x00, bytes[2]);  // port in network byte order
  EXPECT_EQ(0x19, bytes[3]);
  EXPECT_EQ(192, bytes[4]);
  a.SetPort(8080);
  EXPECT_EQ(8080, a.Port());
  EXPECT_EQ("255.255.255.255", platform::MakeAddress(255, 255, 255, 255).AddressText());
}

TEST(Net, HostNameAndResolver) {
  EXPECT_FALSE(platform::HostName().empty());
  auto local = platform::ResolveHost("localhost");
  std::array<uint8_t, 4> loopback{127, 0, 0, 1};
  EXPECT_NE(local.end(), std::find(local.begin(), local.end(), loopback));
  EXPECT_EQ(local.end(), std::unique(local.begin(), local.end()));  // no repeats
  // A name under the reserved .invalid domain cannot resolve, so an empty list is the expected
  // result.
  EXPECT_TRUE(platform::ResolveHost("no-such-host.invalid").empty());
}

TEST(Net, DefaultGatewayFromTheRouteTable) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string local = "eth0\t0011A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
  const std::string firstDefault = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  const std::string secondDefault = "eth1\t00000000\t0100000A\t0003\t0\t0\t200\t00000000\t0\t0\t0\n";
  std::array<uint8_t, 4> first{192, 168, 1, 1}, none{};
  EXPECT_EQ(first, platform::ParseDefaultGateway(header + local + firstDefault + secondDefault));
  EXPECT_EQ(none, platform::ParseDefaultGateway(header + local));
  EXPECT_EQ(none, platform::ParseDefaultGateway(""));
  // A default route that is down does not count.
  const std::string down = "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n";
  // This row differs from firstDefault only in its Flags field.
  EXPECT_EQ(none, platform::ParseDefaultGateway(header + down));
}

}  // namespace
