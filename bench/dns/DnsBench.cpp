// Answers parsed per second (MX and A) and routing lookups per second with
// 100,000 cache records.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "dns/DnsPacket.h"
#include "queue/Routing.h"
#include "tests/dns/DnsTestPackets.h"

using namespace dnstest;
using Clock = std::chrono::steady_clock;

namespace {

template <typename Body>
void Report(const char* what, long count, Body&& body) {
  auto start = Clock::now();
  long checksum = 0;
  for (long i = 0; i < count; ++i) checksum += body(i);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-44s %12.0f /s  (%ld in %.2f s, check %ld)\n", what, count / seconds, count, seconds, checksum);
}

}  // namespace

int main() {
  const dns::Chooser coin = [] { return false; };
  const Bytes mx = Header(3, 1, 2) + Question("example.com") + MX(10, Label("mx1") + Pointer(12)) +
                   MX(20, Label("mx2") + Pointer(12)) + MX(30, Name("mx3.elsewhere.net")) +
                   NS(Pointer(12), Label("ns") + Pointer(12)) + A(Name("mx1.example.com"), 127, 0, 0, 11) +
                   A(Name("mx2.example.com"), 127, 0, 0, 12);
  const Bytes a = Header(1, 1, 1) + Question("mx1.example.com", 1) + A(Pointer(12), 127, 0, 0, 11) +
                  NS(Name("example.com"), Label("ns") + Pointer(16)) + A(Name("ns.example.com"), 127, 0, 0, 53);
  dns::TMXAddressList list;
  dns::Address4 address;
  Report("MX answers parsed (3 exchangers)", 2'000'000, [&](long) {
    return dns::ParseMXAnswer(mx, "example.com", list, address, coin) + static_cast<long>(list.Count());
  });
  Report("A answers parsed", 4'000'000, [&](long) {
    return dns::ParseAAnswer(a, "mx1.example.com", address, coin) + address[3];
  });

  queue::TCachedAddressList cache;
  std::mt19937 random(7);
  constexpr int kDomains = 20'000;
  for (int i = 0; i < 100'000; ++i)
    cache.Append({"domain" + std::to_string(random() % kDomains) + ".example",
                  {127, 0, static_cast<uint8_t>(random() % 4), static_cast<uint8_t>(1 + random() % 200)}, 1.0});
  std::vector<std::string> asked;
  for (int i = 0; i < 4096; ++i) asked.push_back("Domain" + std::to_string(random() % (kDomains + kDomains / 10)) + ".example");
  Report("routing lookups, 100,000 cache records", 2'000'000, [&](long i) {
    const std::string& domain = asked[static_cast<size_t>(i) & 4095];
    if (cache.LookupCachedAddress(domain) == dns::Address4{}) return 0L;
    return static_cast<long>(cache.CachedAddresses(domain).Fallbacks.size());
  });
  return 0;
}
