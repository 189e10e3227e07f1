// The resolver's wait loop against a scripted server on loopback: answers
// from elsewhere or with another ID are dropped, and a silent server gets
// the query once and again after every second wait.
#include <gtest/gtest.h>

#include <thread>

#include "dns/Resolver.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "tests/dns/DnsTestPackets.h"

using namespace dnstest;
using dns::Address4;

namespace {

const Address4 kServer{127, 0, 53, 5};
const Address4 kForger{127, 0, 53, 6};

platform::Socket BoundUdp(const Address4& address, uint16_t port) {
  platform::Socket socket = platform::Socket::CreateUdp();
  platform::SocketAddress local;
  local.address = address;
  local.SetPort(port);
  EXPECT_TRUE(socket.Bind(local));
  return socket;
}

Bytes AAnswer(const Bytes& id, uint8_t last) {
  Bytes answer = id + Bytes{0x84, 0} + U16(1) + U16(1) + U16(0) + U16(0) + Question("mx.example", 1) +
                 A(Pointer(12), 127, 0, 0, last);
  return answer;
}

TEST(DnsResolverWait, OnlyTheServerAskedWithTheLastIdIsHeard) {
  platform::Socket server = BoundUdp(kServer, 0);
  platform::Socket forger = BoundUdp(kForger, 0);
  uint16_t port = server.LocalAddress().Port();
  std::thread script([&] {
    std::array<uint8_t, 512> query;
    platform::SocketAddress resolver;
    ASSERT_TRUE(server.WaitReadable(5000));
    ASSERT_GE(server.ReceiveFrom(query.data(), query.size(), resolver), 2);
    Bytes id{query[0], query[1]};
    Bytes otherId{static_cast<uint8_t>(query[0] ^ 1), query[1]};
    for (auto [socket, answer] : {std::pair{&forger, AAnswer(id, 66)}, std::pair{&server, AAnswer(otherId, 77)},
                                  std::pair{&server, AAnswer(id, 88)}})
      socket->SendTo(answer.data(), answer.size(), resolver);
  });
  dns::DnsResolver resolver(dns::ResolverOptions{2000, port});
  Address4 address;
  EXPECT_EQ(resolver.LookupA("mx.example", kServer, 0, address), dns::kAFound);
  EXPECT_EQ(address, (Address4{127, 0, 0, 88}));
  script.join();
}

TEST(DnsResolverWait, SilentServerGetsTheQueryAndFiveResends) {
  platform::Socket server = BoundUdp(kServer, 0);
  dns::DnsResolver resolver(dns::ResolverOptions{30, server.LocalAddress().Port()});
  Address4 address;
  EXPECT_EQ(resolver.LookupA("mx.example", kServer, 0, address), dns::kNoAnswer);
  int queries = 0;
  std::array<uint8_t, 512> query;
  platform::SocketAddress from;
  while (server.ReceiveFrom(query.data(), query.size(), from) > 0) ++queries;
  EXPECT_EQ(queries, 1 + dns::kAnswerWaits / 2);
}

TEST(DnsServerAddress, ResolvConfFirstIPv4Nameserver) {
  EXPECT_EQ(platform::ParseResolvConfNameserver("# local\nsearch x\nnameserver ::1\nnameserver 127.0.0.53\n"
                                                "nameserver 127.0.0.1\n"),
            (Address4{127, 0, 0, 53}));
  EXPECT_EQ(platform::ParseResolvConfNameserver("nameserver fe80::1\n"), Address4{});
  platform::SocketAddress gateway;
  gateway.address = {127, 0, 0, 9};
  EXPECT_EQ(dns::DnsServerAddress(gateway), gateway.address);
}

}  // namespace
